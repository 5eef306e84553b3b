#pragma once
// The list of library files an event may draw from: every file of every enabled library that serves
// the event's track group and passes the event's palette filter ("~none~", or library names separated
// by commas, a library also answering to its earlier names).
//
// The list points into the libraries: it stays valid only while neither the library vector nor any
// library's file vector changes, so callers keep it for the length of one build or next-sound call.

#include <cstdint>
#include <string_view>
#include <vector>

struct LibraryFile;
struct LibraryIndex;

// Files of the enabled libraries serving `group` (-1 any group) that the filter takes, in library and
// file order (nothing sorted or de-duplicated). `filter` may be null or empty (every library); exactly
// "~none~" gives nothing.
std::vector<const LibraryFile*> FilterCandidatesByPalette(const std::vector<LibraryIndex>& libraries, int32_t group,
                                                          const char* filter);
// The same into `list`, which is emptied first and keeps its storage: callers that filter often reuse one
// list instead of touching fresh memory for every call.
void FilterCandidatesByPalette(const std::vector<LibraryIndex>& libraries, int32_t group, const char* filter,
                               std::vector<const LibraryFile*>& list);

// `name` is one of the comma-separated items of `filter` (items trimmed of spaces only, compared byte
// for byte); true for a null or empty filter.
bool MatchesFilterList(std::string_view name, const char* filter);
