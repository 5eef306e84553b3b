/*
 * Turns an event's track group and palette filter into a flat list of pointers to library files.
 * Each library is tested once as a whole, by enabled flag, group and then name, and a library that
 * passes contributes all its files. The name test walks the comma-separated filter in place,
 * without copying its items.
 */
#include "builder/Candidates.h"

#include <cstring>

#include "library/LibraryRecords.h"

namespace {

// Calls `visit` with every non-empty item of the filter, trimmed of spaces at both ends; stops early
// when `visit` returns true, and returns whether it did.
template <typename Visit>
bool AnyFilterItem(std::string_view filter, Visit visit) {
    std::size_t i = 0;
    while (i < filter.size()) {
        while (i < filter.size() && filter[i] == ',') ++i;
        if (i >= filter.size()) break;
        // The last item has no comma after it, so find gives npos and the minimum cuts it at the
        // filter's end.
        const std::size_t end = std::min(filter.find(',', i), filter.size());
        std::string_view item = filter.substr(i, end - i);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (!item.empty() && visit(item)) return true;
        i = end;
    }
    return false;
}

}  // namespace

bool MatchesFilterList(std::string_view name, const char* filter) {
    // Only a null or zero-length filter takes everything; "," holds no item and so matches no
    // name.
    if (filter == nullptr || filter[0] == '\0') {
        return true;
    }
    return AnyFilterItem(filter, [name](std::string_view item) { return item == name; });
}

std::vector<const LibraryFile*> FilterCandidatesByPalette(const std::vector<LibraryIndex>& libraries, int32_t group,
                                                          const char* filter) {
    std::vector<const LibraryFile*> list;
    FilterCandidatesByPalette(libraries, group, filter, list);
    return list;
}

void FilterCandidatesByPalette(const std::vector<LibraryIndex>& libraries, int32_t group, const char* filter,
                               std::vector<const LibraryFile*>& list) {
    list.clear();
    // Compared with the whole filter, so "~none~,A" is an ordinary list that still takes library
    // A.
    if (filter != nullptr && std::strcmp(filter, "~none~") == 0) {
        return;
    }
    for (const LibraryIndex& library : libraries) {
        if (library.enabled == 0) continue;
        // A negative group on either side acts as a wildcard; two different non-negative groups
        // exclude the library.
        if (library.trackGroup >= 0 && group >= 0 && library.trackGroup != group) continue;
        bool taken = MatchesFilterList(library.name, filter);
        if (!taken) {
            for (const std::string& previous : library.previousNames) {
                if (MatchesFilterList(previous, filter)) {
                    taken = true;
                    break;
                }
            }
        }
        if (!taken) continue;
        list.reserve(list.size() + library.files.size());
        for (const LibraryFile& file : library.files) list.push_back(&file);
    }
}
