#pragma once
// The index file of one library or palette ("<index folder>/<name>.qvlib"): header lines with the
// library's settings, then one line of 38 tab-separated columns per sound file. Written as every atomic
// file write is made (a temporary beside the target, flushed, renamed over it), so a reader meets the old
// file or the new one, never a part; read in every format version from 3 on. Numbers are written and read in the C locale: real numbers in the shortest form that
// reads back to the same float, so a library is unchanged by a write and a read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "library/LibraryRecords.h"

inline constexpr int32_t kLibraryIndexVersion = 9;
inline constexpr std::string_view kLibraryIndexExtension = ".qvlib";
inline constexpr size_t kMaxLibraryNameBytes = 200;

// A name that can be the stem of an index file inside the index folder: not empty, not "." or "..", no
// '/', no control bytes, at most kMaxLibraryNameBytes bytes.
bool IsValidLibraryName(std::string_view name);

// "<indexDir>/<name>.qvlib"; empty when `indexDir` is empty or the name is not valid. Every index write
// and removal takes its path from here, so text the user typed never reaches outside the folder.
std::string LibraryIndexPath(const std::string& indexDir, const std::string& name);

// Backslash, tab, line feed and carriage return become "\\", "\t", "\n" and "\r".
std::string EscapeIndexField(std::string_view text);
// Reverses EscapeIndexField; a backslash before any other byte, or at the end, stays as it is.
std::string UnescapeIndexField(std::string_view text);

// The numeric columns 3 to 29: each reader takes the token from `position` up to the next tab (or the
// end of the line), moves `position` past that tab, and converts the token whole. A missing, empty or
// malformed token, one out of range, and "nan" or "inf" give 0.
float ReadIndexFloat(std::string_view line, size_t& position);
int32_t ReadIndexInt(std::string_view line, size_t& position);

// The whole text of the library's index file. False, with `text` undefined, when the folder or a
// previous name holds a line feed or carriage return (they are written raw and would forge header lines
// or records). Records with an empty path, or a path beginning with '#', could not be read back and are
// left out.
bool BuildLibraryIndexText(const LibraryIndex& library, std::string& text);

// Writes the index file atomically through CreateFileSafely (a temporary beside it, flushed, renamed over
// it, removed on failure), the text streamed into the temporary piece by piece rather than built whole.
// False when the library cannot be written (see BuildLibraryIndexText) or the write fails; the previous
// file then stays, and `error` (optional) gets the reason, in lower case to follow a colon ("no space
// left on the device", the system's text of another error).
bool WriteLibraryIndex(const LibraryIndex& library, const std::string& path, std::string* error = nullptr);

// Fills `out` from an index file of version 3 or later: header lines (anywhere in the file, each applied
// where it stands; a format line sets the version of the records after it, and a file without one is of
// version 3), then the records (replacing its files), whose identities are registered with the
// file-identity cache; `name` becomes the file's stem; multi-mono siblings are grouped unless grouping is
// switched off. Numbers are kept as written. A record line without a path is skipped; one with fewer
// columns than its version reads the columns it has, the others 0 or their defaults. False when the file
// cannot be opened (then `out` is untouched) or read, and when it yields neither a folder nor a record.
bool ReadLibraryIndex(const std::string& path, LibraryIndex& out);
