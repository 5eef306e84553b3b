/*
 * Suggests names for events, groups and bounces from the words that describe the events.
 * EventNameWords gathers one event's words, SuggestNameFromEvents merges them over a selection
 * into a full list and a shared list, and SuggestNameFromFiles turns those lists into a base name.
 * MakeUniqueName then shortens the base and numbers it if it is taken. Event and bounce names end
 * up in a caller's character buffer, group names are returned as strings. The overloads without a
 * project argument use GetProject().
 */
#include "model/NameSuggestions.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "library/UcsGuess.h"
#include "model/EventCurves.h"
#include "model/FixedText.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

namespace {

std::string FileStem(const std::string& path) {
    return std::filesystem::path(path).stem().string();
}

// The longest prefix of the text that fits in `maxBytes` (whole characters), without trailing spaces.
std::string_view FitName(std::string_view text, std::size_t maxBytes) {
    std::string_view fitted = text.substr(0, Utf8FitLength(text, maxBytes));
    // Only a cut text is trimmed; one that fits whole keeps its spaces as they are.
    while (fitted.size() < text.size() && !fitted.empty() && fitted.back() == ' ') {
        fitted.remove_suffix(1);
    }
    return fitted;
}

// Cuts at a whole character and leaves one byte for the terminator. A null buffer or a size of 0
// or less is left untouched, so the caller's old contents stay.
void WriteName(const std::string& name, char* buffer, int32_t bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) {
        return;
    }
    const std::size_t length = Utf8FitLength(name, static_cast<std::size_t>(bufferSize) - 1);
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
}

std::string UniqueRecipeName(const std::string& base, int32_t bufferSize, const std::vector<std::string>& recipeNames) {
    const std::set<std::string> taken(recipeNames.begin(), recipeNames.end());
    // The limit counts the terminator too, so WriteName has nothing left to cut; a later cut could
    // remove the number that makes the name unique.
    const int32_t limit = std::min(bufferSize - 1, kRecipeNameMaxLength);
    return MakeUniqueName(base, std::max(limit, 0), taken);
}

}  // namespace

// Sources are tried in order: keywords first, then files. A bed uses its pinned files only, even
// when it has none, while a clip without a pinned file falls through to the layers placed for it.
// A negative eventIndex skips the layers, and the result may be empty.
std::vector<std::string> EventNameWords(Project& project, const Event& event, int32_t eventIndex) {
    std::vector<std::string> words;
    if (!event.keywords.empty()) {
        for (const KeywordToken& token : SplitTokens(event.keywords.view())) {
            // Tokens of mode 2 add no words; if there are no others, the list stays empty and the
            // files below are used.
            if (token.mode != 2) {
                SplitLowercaseWords(token.word, words);
            }
        }
    }
    if (!words.empty()) {
        return words;
    }
    if (event.shape == kKindBed) {
        for (const std::string& file : event.pinnedFiles) {
            SplitLowercaseWords(FileStem(file), words);
        }
    } else if (event.shape == kKindClip && !event.pinnedFile.empty()) {
        SplitLowercaseWords(FileStem(std::string(event.pinnedFile.view())), words);
    } else if (eventIndex >= 0) {
        // The mutex is recursive, so a caller that already holds it on this thread can still come
        // through here.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        int32_t taken = 0;
        for (const LayerResult& layer : project.results) {
            if (taken >= 4) {
                break;
            }
            // Skipped layers do not count towards the four. Only the designer's mute excludes a
            // layer; one silenced by silenceMuted or budgetMuted still lends its words.
            if (layer.eventIdx != eventIndex || layer.muted) {
                continue;
            }
            SplitLowercaseWords(FileStem(layer.name.empty() ? layer.filepath : layer.name), words);
            ++taken;
        }
    }
    return words;
}

std::vector<std::string> EventNameWords(const Event& event, int32_t eventIndex) {
    return EventNameWords(GetProject(), event, eventIndex);
}

void SuggestNameFromEvents(Project& project, const std::set<int32_t>& eventIndices, std::vector<std::string>& all,
                           std::vector<std::string>& shared) {
    all.clear();
    shared.clear();
    const int32_t eventCount = static_cast<int32_t>(project.events.size());
    std::vector<int32_t> candidates;
    for (const int32_t index : eventIndices) {
        // Hero events alone supply the words when the selection has any; otherwise every valid
        // index does. Indices outside the event list are ignored in both passes.
        if (index >= 0 && index < eventCount && project.events[static_cast<std::size_t>(index)].hero) {
            candidates.push_back(index);
        }
    }
    if (candidates.empty()) {
        for (const int32_t index : eventIndices) {
            if (index >= 0 && index < eventCount) {
                candidates.push_back(index);
            }
        }
    }
    // A vector rather than a map, so both output lists keep the order in which words were first
    // met.
    std::vector<std::pair<std::string, int32_t>> tally;
    for (const int32_t index : candidates) {
        for (std::string& word : EventNameWords(project, project.events[static_cast<std::size_t>(index)], index)) {
            auto found = std::find_if(tally.begin(), tally.end(), [&word](const auto& t) { return t.first == word; });
            if (found != tally.end()) {
                ++found->second;
            } else {
                tally.emplace_back(std::move(word), 1);
            }
        }
    }
    for (const auto& [word, count] : tally) {
        all.push_back(word);
        // Two events giving "door wood" and "door metal" yield all = door, wood, metal and shared
        // = door. With a single candidate no repeat can be expected, so each of its words counts
        // as shared.
        if (candidates.size() == 1 || count > 1) {
            shared.push_back(word);
        }
    }
}

void SuggestNameFromEvents(const std::set<int32_t>& eventIndices, std::vector<std::string>& all,
                           std::vector<std::string>& shared) {
    SuggestNameFromEvents(GetProject(), eventIndices, all, shared);
}

std::string MakeUniqueName(const std::string& base, int32_t maxLength, const std::set<std::string>& taken) {
    const std::size_t limit = static_cast<std::size_t>(std::max(maxLength, 0));
    // The shortened form is what gets compared with the taken names, since two long names can
    // become equal once cut.
    const std::string stored(FitName(base, limit));
    if (taken.count(stored) == 0) {
        return stored;
    }
    for (int32_t n = 2; n <= 999; ++n) {
        std::string suffix = std::to_string(n);
        suffix.insert(suffix.begin(), ' ');
        if (suffix.size() >= limit) {
            break;  // not even one character of the base would remain
        }
        // The base gives up room for the number, so the limit holds for the whole name. With "Door
        // Slams", limit 7 and "Door Sl" taken, " 2" leaves 5 bytes: "Door " is trimmed to "Door"
        // and the result is "Door 2".
        std::string candidate(FitName(base, limit - suffix.size()));
        candidate += suffix;
        if (taken.count(candidate) == 0) {
            return candidate;
        }
    }
    // Reached when the numbers up to 999 are used up or the limit leaves no room for one; the name
    // returned here is already taken.
    return stored;
}

std::string MakeUniqueGroupName(Project& project, const std::set<int32_t>& eventIndices,
                                const std::set<std::string>& existingNames) {
    std::vector<std::string> all;
    std::vector<std::string> shared;
    SuggestNameFromEvents(project, eventIndices, all, shared);
    std::string base = SuggestNameFromFiles(all, shared);
    if (base.empty()) {
        base = "Group";
    }
    return MakeUniqueName(base, kGroupNameMaxLength, existingNames);
}

std::string MakeUniqueGroupName(const std::set<int32_t>& eventIndices, const std::set<std::string>& existingNames) {
    return MakeUniqueGroupName(GetProject(), eventIndices, existingNames);
}

void SuggestEventName(Project& project, const Event& event, char* buffer, int32_t bufferSize, int32_t eventIndex,
                      const std::vector<std::string>& recipeNames) {
    const std::vector<std::string> words = EventNameWords(project, event, eventIndex);
    // A single event has nothing to be compared with, so its words serve as both the full and the
    // shared list.
    std::string base = SuggestNameFromFiles(words, words);
    if (base.empty()) {
        base = EventShapeName(project, event);
    }
    WriteName(UniqueRecipeName(base, bufferSize, recipeNames), buffer, bufferSize);
}

void SuggestBounceName(Project& project, const std::set<int32_t>& eventIndices, char* buffer, int32_t bufferSize,
                       const std::vector<std::string>& recipeNames) {
    std::vector<std::string> all;
    std::vector<std::string> shared;
    SuggestNameFromEvents(project, eventIndices, all, shared);
    std::string base = SuggestNameFromFiles(all, shared);
    if (base.empty() && !eventIndices.empty()) {
        // The set is sorted, so its first element is the lowest index. If that one is out of range
        // the base stays empty, even if later indices are valid.
        const int32_t lowest = *eventIndices.begin();
        if (lowest >= 0 && lowest < static_cast<int32_t>(project.events.size())) {
            base = EventShapeName(project, project.events[static_cast<std::size_t>(lowest)]);
        }
    }
    WriteName(UniqueRecipeName(base, bufferSize, recipeNames), buffer, bufferSize);
}
