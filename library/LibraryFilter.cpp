/*
 * Rebuilds a comma-separated filter in a separate string, swapping each token that equals the old
 * name, then copies it back over the original. The text is rewritten even when no token matches,
 * so spaces around names disappear either way.
 */
#include "library/LibraryFilter.h"

#include <cstring>
#include <string>

#include "model/FixedText.h"

namespace {

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

void RenameLibraryInFilter(char* filter, size_t capacity, std::string_view oldName, std::string_view newName) {
    if (filter == nullptr || capacity == 0 || filter[0] == '\0') return;
    const std::string_view text(filter, strnlen(filter, capacity));
    std::string joined;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string_view token =
            TrimSpaces(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Past the first comma start is at least 1, so an empty first token still keeps its comma.
        if (start > 0) joined += ',';
        joined += token == oldName ? newName : token;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    const size_t length = Utf8FitLength(joined, capacity - 1);
    std::memcpy(filter, joined.data(), length);
    // Zeroes the rest of the buffer, which ends the text and leaves no tail of a longer old
    // filter.
    std::memset(filter + length, 0, capacity - length);
}
