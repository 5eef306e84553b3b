/*
 * Builds a layer's name from three parts: a category code scored from the event's keywords, a
 * readable middle and a running number. Keywords feed both the code and the middle, and the source
 * file names step in only when no keyword gives any text. Nothing is kept between calls apart from
 * the constant category table, so the caller's index is what tells layers with equal keywords
 * apart.
 */
#include "builder/DesignedNames.h"

#include <array>
#include <cstdio>
#include <initializer_list>

namespace {

struct DesignedCategory {
    const char* code;
    std::initializer_list<std::string_view> words;
};

// Row order matters: it settles ties between categories, so moving a row can change the code of
// existing keyword sets.
const std::array<DesignedCategory, 15>& DesignedCategories() {
    static const std::array<DesignedCategory, 15> table = {{
        {"AMBExt", {"ambience", "ambient", "atmos", "room", "space", "outdoor", "indoor", "city", "nature", "bg"}},
        {"CRASH", {"crash", "smash", "shatter", "break", "glass", "ceramic", "collapse"}},
        {"DSGN", {"design", "synth", "processed", "morph", "texture", "pad", "drone", "tone", "abstract"}},
        {"EXPL", {"explosion", "explode", "boom", "blast", "detonate", "bomb"}},
        {"FIRE", {"fire", "flame", "burn", "torch", "ignite", "ember"}},
        {"FOL", {"foley", "footstep", "cloth", "body", "movement", "rustle"}},
        {"GUN", {"gun", "shot", "rifle", "pistol", "shotgun", "bullet", "muzzle", "firearm"}},
        {"HIT", {"hit", "impact", "punch", "slam", "thud", "thump", "knock", "strike", "stomp", "kick"}},
        {"MECH", {"mechanical", "machine", "motor", "engine", "gear", "hydraulic", "servo", "robot"}},
        {"META", {"metal", "clang", "ring", "scrape", "grind", "chain", "iron", "steel"}},
        {"MVMT", {"whoosh", "swoosh", "swish", "flyby", "passby", "rush", "wind", "gust", "sweep"}},
        {"SCI", {"scifi", "sci-fi", "laser", "zap", "beam", "plasma", "energy", "electric", "spark"}},
        {"STRN", {"strain", "creak", "stress", "tension", "bend", "warp"}},
        {"WATR", {"water", "splash", "drip", "rain", "ocean", "wave", "stream", "pour", "bubble"}},
        {"WOOD", {"wood", "timber", "branch", "crack", "snap", "plank"}},
    }};
    return table;
}

bool IsStemSeparator(char c) {
    return c == '_' || c == '-' || c == '.' || c == ' ';
}

}  // namespace

std::string DesignedCatID(const std::vector<KeywordToken>& keywordSets) {
    if (keywordSets.empty()) {
        return "DSGNMisc";
    }
    std::vector<std::pair<std::string, int32_t>> keys;
    for (const KeywordToken& set : keywordSets) {
        // Excluded keywords count neither for nor against a row; when all are excluded, every
        // score stays 0 and the fallback code results.
        if (set.mode == 2) continue;
        keys.emplace_back(ToLower(set.word), set.mode == 1 ? 3 : 2);
    }
    const char* best = nullptr;
    int32_t bestScore = 0;
    for (const DesignedCategory& row : DesignedCategories()) {
        int32_t score = 0;
        for (const auto& [key, points] : keys) {
            for (std::string_view word : row.words) {
                // Each matching word of the row adds points, so a plain "shot" earns GUN 4,
                // through "shot" and "shotgun". The reverse test lets "footsteps" match
                // "footstep".
                if (word.find(key) != std::string_view::npos || key.find(word) != std::string::npos) {
                    score += points;
                }
            }
        }
        // Strictly greater, so the earlier row keeps a tie: plain "metal" and "hit" score 2 each
        // and give HIT, while a required "metal" scores 3 and gives META.
        if (score > bestScore) {
            bestScore = score;
            best = row.code;
        }
    }
    return best != nullptr ? best : "DSGNMisc";
}

std::string FirstStemWord(std::string_view name) {
    std::string word;
    for (char c : name) {
        if (IsStemSeparator(c)) {
            // Separators before the first word are skipped and the next one ends it: "__Metal-Hit"
            // gives "Metal".
            if (!word.empty()) break;
            continue;
        }
        word += c;
    }
    return word.empty() ? "Sound" : word;
}

std::string NameDesignedLayer(const std::vector<KeywordToken>& keywordSets, std::string_view nameA,
                              std::string_view nameB, int32_t index) {
    std::string words;
    for (const KeywordToken& set : keywordSets) {
        if (set.mode == 2 || set.word.empty()) continue;
        if (!words.empty()) words += ' ';
        const char first = set.word[0];
        // Only ASCII a to z is raised; other first bytes, including those of multi-byte
        // characters, pass unchanged.
        words += first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
        words.append(set.word, 1);
    }
    if (words.empty()) {
        words = FirstStemWord(nameA);
        if (!nameB.empty()) {
            const std::string second = FirstStemWord(nameB);
            // Sources that share a first word name it once: "Metal_Hit" and "Metal-Scrape" give
            // "Metal Designed".
            if (second != words) {
                words += ' ';
                words += second;
            }
        }
        words += " Designed";
    }
    char number[16];
    // Index 0 gives "_01" and index 99 gives "_100"; the buffer holds any 32-bit number.
    std::snprintf(number, sizeof(number), "_%02d", index + 1);
    return DesignedCatID(keywordSets) + "_" + words + number;
}
