#pragma once
// Scoring library files against what a layer wants: its weight (dark to bright), length, event kind,
// keyword sets, intensity, the bands already occupied at that moment and the noisiness of the sounds
// already chosen for the event. ScoreCandidates drops banned files, keeps those scoring above 5,
// boosts liked sounds and returns the best first; RepetitionFactor then spreads repeats of a sound.
//
// Pure computation over records in memory, safe on any thread as long as the records do not change:
// no file is opened and nothing is allocated per candidate (the result and the working lists are
// made once per call). Bans are checked only for the entries that can reach the result, in one pass
// over the ban lists per slice of it; the like look-up is a set built once per call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/TextHelpers.h"

struct LibraryFile;
struct Project;

// A library file with its score. The file stays owned by its library.
struct ScoredCandidate {
    const LibraryFile* file = nullptr;
    float score = 0.0f;
};

// A sound already placed, against which repeats are judged.
struct SoundUse {
    std::string path;
    float sourceOffset = 0.0f;    // seconds into the file
    float sourceDuration = 0.0f;  // seconds of the file used
    float startTime = 0.0f;       // timeline seconds
    uint64_t groupId = 0;         // multi-mono group of the file, 0 none
};

// How each of a candidate list's files matched each keyword set, kept between the scoring calls of one
// event build: the layers of an event score the same files against the same sets many times, and the
// text matching is most of a call's cost in a large library. A memo answers only for the candidate list
// (by address and length) and sets it last saw; other ones start it afresh. Owned by one build.
struct KeywordMatchMemo {
    const void* candidates = nullptr;
    std::size_t candidateCount = 0;
    std::vector<KeywordToken> sets;
    std::vector<int8_t> classes;  // candidate-major; -1 not yet matched, else ClassifyKeywordSet's answer
};

// The candidates that are not banned and score above 5, liked ones boosted, best first (equal scores
// in candidate order), at most `maxCount`. When none scores above 5, the best of those that pass the
// keyword rules alone, at max(0.01, its score); nothing when none passes them or every file is banned.
// `occupiedBands` points to 5 values or is null; `descriptorTarget` < 0 or `descriptorCount` < 1
// leaves out the variety term.
std::vector<ScoredCandidate> ScoreCandidates(const Project& project, const std::vector<const LibraryFile*>& candidates,
                                             float weight, float wantedDuration, int32_t kind,
                                             const std::vector<KeywordToken>& keywordSets, int32_t maxCount,
                                             float intensity, const float* occupiedBands, float descriptorTarget,
                                             int32_t descriptorCount, KeywordMatchMemo* memo = nullptr);

// The score of one file; 0 when a keyword set or the brightness window rejects it.
float ScoreCandidate(const LibraryFile& file, float weight, float wantedDuration, int32_t kind,
                     const std::vector<KeywordToken>& keywordSets, float intensity, const float* occupiedBands,
                     float descriptorTarget, int32_t descriptorCount);

// 3 when the set's pattern occurs in the file's stem, 2 in its path, description or keywords, else 0
// (also for a pattern shorter than 2 characters).
int32_t ClassifyKeywordSet(const LibraryFile& file, const KeywordToken& set);

// The set's pattern occurs in the text, case-insensitively (ASCII), as a word: bounded on each side by
// the text's end or a byte that is not an ASCII letter, unless a "*" at that end of the pattern lifts
// the bound. A pattern of fewer than 2 characters without its stars matches nothing.
bool MatchKeywordSet(std::string_view text, const KeywordToken& set);

// How noisy (towards 1) or tonal (towards 0) a sound is.
float DescriptorScore(const LibraryFile& file);

// The factor (0..1) by which a candidate's score is multiplied before the draw: 0 for a file, or a
// channel of a multi-mono group, already used in the event; lower the more often and the nearer to
// `time` the file is used elsewhere in the project.
float RepetitionFactor(std::string_view path, const std::vector<SoundUse>& eventUses,
                       const std::vector<SoundUse>& projectUses, float time, uint64_t groupId);
