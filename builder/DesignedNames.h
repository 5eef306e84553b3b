#pragma once
// Names of designed layers (layers made from several sources rather than taken as one library file),
// in the manner of a category-tagged file name: CODE_Words_NN. The code comes from a small built-in
// table of categories and their words, matched against the event's keywords.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/TextHelpers.h"

// The category code the keywords point to: each row scores 3 per word matched by a required keyword
// and 2 by a plain one (a match is either text holding the other, lower-cased); the first row with the
// highest score above 0 wins, else "DSGNMisc".
std::string DesignedCatID(const std::vector<KeywordToken>& keywordSets);

// The first word of a file name, words being separated by '_', '-', '.' and spaces; "Sound" when the
// name holds nothing else.
std::string FirstStemWord(std::string_view name);

// "CODE_Words_NN": the keywords that are not excluded, each with its first byte upper-cased, or without
// any the first words of the two sources and " Designed"; NN is index + 1 in at least two digits.
std::string NameDesignedLayer(const std::vector<KeywordToken>& keywordSets, std::string_view nameA,
                              std::string_view nameB, int32_t index);
