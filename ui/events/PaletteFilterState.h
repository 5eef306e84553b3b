#pragma once
// Library filter text of events and recipes, read and written by the palette filter popup: empty means
// every library, "~none~" no library, otherwise the names of the libraries to use joined by ",". A
// library is listed and written only while it is usable (enabled, folder online). Display-free; the popup
// itself is PaletteFilterPopup.h. UI thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/LibraryRecords.h"

inline constexpr const char* kNoLibraryFilter = "~none~";

// True when the library may be offered in a filter: enabled and its folder reachable.
bool LibraryUsableInFilter(const LibraryIndex& library);

// True when a token of `filter` (split at commas, trimmed of spaces, empty tokens skipped) equals `name`
// exactly.
bool LibraryFilterNames(std::string_view filter, std::string_view name);

// Whether the popup shows library `index` checked: every library is in while the filter is empty.
bool LibraryFilterIncludes(std::string_view filter, std::string_view name);

// The filter after checkbox `index` (of the full list) was set to `checked`: every usable library in list
// order that is in (the toggled one by `checked`, the others by LibraryFilterIncludes), joined by ",";
// empty when all or none of them are in.
std::string ToggleLibraryInFilter(std::string_view filter, const std::vector<LibraryIndex>& libraries, size_t index,
                                  bool checked);

// Copies `text` into the zero-terminated buffer, cut to bufferSize - 1 bytes.
void WriteLibraryFilter(char* buffer, size_t bufferSize, std::string_view text);

// The checkbox label of a library: "name  (count)", or "name  (1.2k)" from 1000 files on.
std::string LibraryFileCountLabel(std::string_view name, size_t fileCount);
