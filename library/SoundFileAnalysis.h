#pragma once
// Sound-file analysis: turns one sound file into a complete LibraryFile record (format, identity,
// metadata words and the descriptor block the builder matches sounds with). Reads at most the first 30
// seconds, mixed to mono, in blocks of 2048 frames. Safe on any thread; it keeps no state between calls
// except the caller's AnalysisScratch.

#include <cstdint>
#include <string>

#include <sndfile.h>

#include "library/LibraryManager.h"
#include "library/LibraryRecords.h"

// Fills `out` (passed freshly default-constructed) from the file at `path` (UTF-8). True when the
// descriptors were measured; false when the file could not be opened, had no frames, rate or channels,
// when no FFT plan could be made, or when it yielded no full 2048-frame block. On false `out` may already
// hold format, identity and metadata fields; callers discard it. `frameCount` and `duration` are what the
// file decodes to: a header's frame count stands only when the stream holds its last frame, so a file that
// claims more than it holds (a FLAC STREAMINFO total of 2^36 - 1) is as long as its samples. `scratch` (may be null) keeps the FFT
// plan and window between calls of one thread.
// A read of the file that fails (EIO from a failing disk) is never taken for its end: the analysis fails,
// and `readFailure` (may be null) gets the system's text for the error ("Input/output error"); it is
// emptied for every other outcome.
bool AnalyseSoundFile(const std::string& path, LibraryFile* out, AnalysisScratch* scratch,
                      std::string* readFailure = nullptr);

// The file's last-write time in whole seconds since 1970-01-01 UTC; 0 when it cannot be read.
int64_t FileLastWriteSeconds(const std::string& path);

// The bytes of the open file's "iXML" chunk as text, the whole chunk (padding included), when it exists
// and holds 1 to 1,048,576 bytes; otherwise, or when reading it fails, "".
std::string ReadIxmlChunk(SNDFILE* file);
