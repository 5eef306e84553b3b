#pragma once
// Shortening a text to a width with "…", for names drawn in a fixed room (the title bar's project name,
// the launcher's rows). The width of a text comes from the caller (the drawing font), so this stays
// display-free.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

inline constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

// Length in bytes of the longest prefix of `text` whose width is at most `room`, found by halving the
// range of byte lengths; a cut inside a multi-byte UTF-8 character moves back to the character's start.
size_t LongestFittingPrefix(std::string_view text, float room, const std::function<float(std::string_view)>& width);

// The text itself when it fits in `room`, else its longest prefix that fits together with "…", followed
// by "…".
std::string FitWithEllipsis(std::string_view text, float room, const std::function<float(std::string_view)>& width);

// The name a project path shows: the text after the last "/" or "\", without its last extension.
std::string ProjectDisplayName(std::string_view path);
