#pragma once
// The library filter of an event or a recipe: a comma-separated list of library names that limits the
// sounds the builder may choose. Renaming a library rewrites every filter that names it.

#include <cstddef>
#include <string_view>

// Replaces the token `oldName` by `newName` in the filter held in `filter` (zero-terminated, `capacity`
// bytes). The filter is split at commas (spaces after a comma skipped), each token trimmed of spaces and
// the tokens joined again with "," and written back, cut to the capacity. An empty filter stays empty.
void RenameLibraryInFilter(char* filter, size_t capacity, std::string_view oldName, std::string_view newName);
