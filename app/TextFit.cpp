/*
 * Shortens text to a given width, measured by the caller's function, and derives a display name
 * from a path.
 */
#include "app/TextFit.h"

#include "model/FixedText.h"

size_t LongestFittingPrefix(std::string_view text, float room, const std::function<float(std::string_view)>& width) {
    size_t lo = 0;
    size_t hi = text.size();
    while (lo < hi) {
        // Rounded up so that lo = mid always advances: with lo 3 and hi 4, rounding down would
        // give 3 again and never end.
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (width(text.substr(0, mid)) <= room) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return Utf8FitLength(text, lo);
}

std::string FitWithEllipsis(std::string_view text, float room, const std::function<float(std::string_view)>& width) {
    if (width(text) <= room) return std::string(text);
    // The ellipsis's width is set aside first; if that leaves no room, the ellipsis can stand
    // alone.
    const size_t keep = LongestFittingPrefix(text, room - width(kEllipsis), width);
    std::string shown(text.substr(0, keep));
    shown += kEllipsis;
    return shown;
}

std::string ProjectDisplayName(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Only the last dot after the last slash cuts: "a.b/c.tar.gz" gives "c.tar".
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    return std::string(name);
}
