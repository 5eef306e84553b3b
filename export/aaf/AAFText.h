#pragma once
// The two text conversions of the AAF session: essence paths as "file://" URLs and UTF-8 texts as the
// 16-bit strings that every AAF string property stores. Pure functions, safe on any thread.

#include <string>
#include <string_view>

// "file://" followed by the path's bytes: A-Z, a-z, 0-9, "-", ".", "_", "~" and "/" are copied, every
// other byte (spaces, ":", "\", each byte of a multi-byte UTF-8 character) becomes "%" and two upper-case
// hexadecimal digits. Separators are not converted: "/x/a b.wav" gives "file:///x/a%20b.wav".
std::string FileUrlFromPath(std::string_view path);

// UTF-8 decoded byte by byte into 16-bit characters, with a terminating zero. A lead byte starts a 2-, 3-
// or 4-byte sequence when enough bytes follow (the continuation bytes are not checked); any other byte
// becomes "?" alone, and so does a value of 0x10000 or more (no surrogate pairs).
std::u16string Utf8ToAAFString(std::string_view text);
