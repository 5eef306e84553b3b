/*
 * Builds the strings the AAF session stores, reporting no failure: text that does not fit is
 * replaced, not rejected.
 */
#include "export/aaf/AAFText.h"

#include <cstdint>

#include "model/TextHelpers.h"

std::string FileUrlFromPath(std::string_view path)
{
    return "file://" + PercentEncodePath(path);
}

std::u16string Utf8ToAAFString(std::string_view text)
{
    std::u16string out;
    // Each pass consumes at least one byte and adds one character, so this covers the terminator
    // too.
    out.reserve(text.size() + 1);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t value = 0;
        if (b < 0x80) {
            value = b;
        } else if ((b & 0xE0) == 0xC0 && n - i > 1) {
            extra = 1;
            value = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0 && n - i > 2) {
            extra = 2;
            value = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0 && n - i > 3) {
            extra = 3;
            value = b & 0x07;
        } else {
            out.push_back(u'?');
            ++i;
            continue;
        }
        // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
        for (size_t k = 1; k <= extra; ++k)
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(value >= 0x10000 ? u'?' : static_cast<char16_t>(value));
        i += extra + 1;
    }
    // Counted in the result's size().
    out.push_back(u'\0');
    return out;
}
