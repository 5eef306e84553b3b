#pragma once
// Guessing Universal Category System categories and keywords from the words of file names.

#include <string>
#include <string_view>
#include <vector>

// Appends the lower-case alphanumeric words of `text` (ASCII letters and digits; every other byte,
// including those above 127, ends a word), dropping words shorter than 2 characters. Repeats are kept.
void TokeniseWords(std::string_view text, std::vector<std::string>& words);
