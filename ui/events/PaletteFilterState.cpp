/*
 * Matches library names against a comma-separated filter and rebuilds that text after a toggle.
 * LibraryFilterNames compares tokens, LibraryFilterIncludes adds the rule for the empty text, and
 * ToggleLibraryInFilter asks the latter for each usable library but the toggled one.
 */
#include "ui/events/PaletteFilterState.h"

#include <cstdio>
#include <cstring>

bool LibraryUsableInFilter(const LibraryIndex& library) { return library.enabled != 0 && library.folderOffline == 0; }

bool LibraryFilterNames(std::string_view filter, std::string_view name) {
    size_t pos = 0;
    // Position size() is still allowed: it is the empty token after a trailing comma, which is
    // skipped. The next step is past the end and stops the loop.
    while (pos <= filter.size()) {
        size_t comma = filter.find(',', pos);
        if (comma == std::string_view::npos) comma = filter.size();
        std::string_view token = filter.substr(pos, comma - pos);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (!token.empty() && token == name) return true;
        pos = comma + 1;
    }
    return false;
}

bool LibraryFilterIncludes(std::string_view filter, std::string_view name) {
    return filter.empty() || LibraryFilterNames(filter, name);
}

std::string ToggleLibraryInFilter(std::string_view filter, const std::vector<LibraryIndex>& libraries, size_t index,
                                  bool checked) {
    std::string joined;
    size_t usable = 0;
    size_t included = 0;
    for (size_t j = 0; j < libraries.size(); ++j) {
        const LibraryIndex& library = libraries[j];
        if (!LibraryUsableInFilter(library)) continue;
        ++usable;
        const bool in = j == index ? checked : LibraryFilterIncludes(filter, library.name);
        if (!in) continue;
        ++included;
        if (!joined.empty()) joined.push_back(',');
        joined += library.name;
    }
    // With A, B and C usable and an empty filter, unchecking B gives "A,C"; checking it again
    // makes 3 of 3 and returns to the empty text. Names of unusable libraries drop out on the way.
    if (included == 0 || included == usable) return {};
    return joined;
}

void WriteLibraryFilter(char* buffer, size_t bufferSize, std::string_view text) {
    // Without this test bufferSize - 1 would wrap round to a huge size.
    if (bufferSize == 0) return;
    const size_t n = std::min(text.size(), bufferSize - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

std::string LibraryFileCountLabel(std::string_view name, size_t fileCount) {
    char count[32];
    if (fileCount >= 1000)
        std::snprintf(count, sizeof count, "  (%.1fk)", static_cast<double>(fileCount) / 1000.0);
    else
        std::snprintf(count, sizeof count, "  (%zu)", fileCount);
    return std::string(name) + count;
}
