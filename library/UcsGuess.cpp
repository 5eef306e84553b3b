#include "library/UcsGuess.h"

namespace {

// Decided by byte value, not by <cctype>, so that the locale can never change what a word is.
bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void TokeniseWords(std::string_view text, std::vector<std::string>& words) {
    std::string word;
    auto finish = [&] {
        if (word.size() >= 2) {
            words.push_back(word);
        }
        word.clear();
    };
    for (const char c : text) {
        if (IsAsciiAlnum(c)) {
            word.push_back(AsciiLower(c));
        } else {
            finish();
        }
    }
    finish();
}
