#include "builder/Scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "builder/LayerShaping.h"
#include "library/LibraryRecords.h"
#include "model/Project.h"

namespace {

// [SECTION] Keyword patterns

constexpr std::array<unsigned char, 256> MakeFoldTable() {
    std::array<unsigned char, 256> table = {};
    for (int i = 0; i < 256; ++i) {
        table[static_cast<std::size_t>(i)] =
            static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
    }
    return table;
}
constexpr std::array<unsigned char, 256> kFold = MakeFoldTable();

inline bool IsAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A keyword set's text without its stars, and which word bounds the stars lift.
struct KeywordPattern {
    std::string_view body;
    bool openLeft = false;
    bool openRight = false;
};

KeywordPattern MakePattern(std::string_view text) {
    KeywordPattern pattern;
    if (!text.empty() && text.front() == '*') {
        pattern.openLeft = true;
        text.remove_prefix(1);
    }
    if (!text.empty() && text.back() == '*') {
        pattern.openRight = true;
        text.remove_suffix(1);
    }
    pattern.body = text;
    return pattern;
}

bool MatchPattern(std::string_view text, const KeywordPattern& pattern) {
    const std::size_t m = pattern.body.size();
    const std::size_t n = text.size();
    if (m < 2 || m > n) {
        return false;
    }
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = reinterpret_cast<const unsigned char*>(pattern.body.data());
    const unsigned char first = kFold[p[0]];
    const unsigned char second = kFold[p[1]];
    const std::size_t last = n - m;
    for (std::size_t i = 0; i <= last; ++i) {
        if (kFold[t[i]] != first || kFold[t[i + 1]] != second) continue;
        std::size_t j = 2;
        while (j < m && kFold[t[i + j]] == kFold[p[j]]) ++j;
        if (j < m) continue;
        const bool leftBound = pattern.openLeft || i == 0 || !IsAsciiLetter(t[i - 1]);
        const bool rightBound = pattern.openRight || i + m == n || !IsAsciiLetter(t[i + m]);
        if (leftBound && rightBound) {
            return true;
        }
    }
    return false;
}

int32_t ClassifyPattern(const LibraryFile& file, const KeywordPattern& pattern) {
    if (MatchPattern(file.stem, pattern)) return 3;
    if (MatchPattern(file.path, pattern) || MatchPattern(file.description, pattern)) return 2;
    if (MatchPattern(file.keywords, pattern)) return 2;
    return 0;
}

// A keyword set ready for matching, prepared once per scoring call.
struct PreparedSet {
    KeywordPattern pattern;
    int32_t mode = 0;
    bool usable = false;  // text of at least 2 characters (stars included)
};

std::vector<PreparedSet> PrepareSets(const std::vector<KeywordToken>& sets) {
    std::vector<PreparedSet> prepared;
    prepared.reserve(sets.size());
    for (const KeywordToken& set : sets) {
        prepared.push_back({MakePattern(set.word), set.mode, set.word.size() >= 2});
    }
    return prepared;
}

// [SECTION] Ban and like look-ups

uint64_t HashText(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    return h;
}

// An open-addressing set of texts held elsewhere (the project's lists), built once per scoring call:
// one allocation, one hash per look-up, exact comparison on a hash hit.
class TextSet {
public:
    void Build(const std::vector<std::string>& texts) {
        std::size_t size = 16;
        while (size < texts.size() * 2) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        for (const std::string& text : texts) {
            if (text.empty()) continue;
            const uint64_t hash = HashText(text);
            std::size_t i = hash & mask_;
            while (slots_[i].text != nullptr) i = (i + 1) & mask_;
            slots_[i] = {hash, &text};
            ++count_;
        }
    }
    bool Empty() const { return count_ == 0; }
    bool Contains(std::string_view text) const {
        if (count_ == 0 || text.empty()) return false;
        const uint64_t hash = HashText(text);
        for (std::size_t i = hash & mask_; slots_[i].text != nullptr; i = (i + 1) & mask_) {
            if (slots_[i].hash == hash && *slots_[i].text == text) return true;
        }
        return false;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        const std::string* text = nullptr;
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

// [SECTION] One candidate

inline float Clamp01(float x) {
    return std::min(std::max(x, 0.0f), 1.0f);
}

void BandProportions(const LibraryFile& file, float p[5]) {
    const float sum = file.bandEnergy[0] + file.bandEnergy[1] + file.bandEnergy[2] + file.bandEnergy[3] +
                      file.bandEnergy[4];
    for (std::size_t i = 0; i < 5; ++i) {
        p[i] = sum > 0.01f ? file.bandEnergy[i] / sum : 0.2f;
    }
}

// What every candidate of one call is scored against.
struct Wants {
    std::array<float, 5> target = {};
    float weight = 0.0f;
    float wantedDuration = 0.0f;
    int32_t kind = 0;
    const PreparedSet* sets = nullptr;
    std::size_t setCount = 0;
    float intensity = 0.0f;
    const float* occupiedBands = nullptr;
    float descriptorTarget = -1.0f;
    int32_t descriptorCount = 0;
};

Wants MakeWants(float weight, float wantedDuration, int32_t kind, const std::vector<PreparedSet>& sets,
                float intensity, const float* occupiedBands, float descriptorTarget, int32_t descriptorCount) {
    Wants wants;
    WeightToBands(weight, wants.target);
    wants.weight = weight;
    wants.wantedDuration = wantedDuration;
    wants.kind = kind;
    wants.sets = sets.data();
    wants.setCount = sets.size();
    wants.intensity = intensity;
    wants.occupiedBands = occupiedBands;
    wants.descriptorTarget = descriptorTarget;
    wants.descriptorCount = descriptorCount;
    return wants;
}

// The score of one file; `keywordRejected` tells a rejection by the keyword sets (the file may not
// stand in for the event at all) from one by the brightness window.
float ScoreOne(const LibraryFile& file, const Wants& wants, bool& keywordRejected) {
    keywordRejected = false;

    // Keyword sets.
    float W = 50.0f;
    float F = 0.01f;
    float C = 0.0f;
    const bool hasSets = wants.setCount > 0;
    if (hasSets) {
        W = 30.0f;
        F = 0.1f;
        int32_t counted = 0;
        int32_t sum = 0;
        for (std::size_t k = 0; k < wants.setCount; ++k) {
            const PreparedSet& set = wants.sets[k];
            const int32_t c = set.usable ? ClassifyPattern(file, set.pattern) : 0;
            if ((set.mode == 1 && c == 0) || (set.mode == 2 && c > 0)) {
                keywordRejected = true;
                return 0.0f;
            }
            if (set.mode != 2 && set.usable) {
                ++counted;
                sum += c > 0 ? c : 0;
            }
        }
        if (counted > 0 && sum > 0) {
            C = std::min(static_cast<float>(sum) / (3.0f * static_cast<float>(counted)), 1.0f) * 50.0f;
        }
    }

    // Spectral match.
    float p[5];
    BandProportions(file, p);
    const float* t = wants.target.data();
    const float d = 1.4f * (p[0] - t[0]) * (p[0] - t[0]) + 0.8f * (p[1] - t[1]) * (p[1] - t[1]) +
                    0.6f * (p[2] - t[2]) * (p[2] - t[2]) + 1.0f * (p[3] - t[3]) * (p[3] - t[3]) +
                    1.4f * (p[4] - t[4]) * (p[4] - t[4]);
    const float M = std::max(0.0f, 1.0f - 2.5f * std::sqrt(d));

    // Brightness window.
    const float x = std::fabs(file.brightness - (0.8f * wants.weight + 0.1f));
    if (!(x <= 0.4f)) {
        return 0.0f;
    }
    const float B = std::max(0.02f, 1.0f - (hasSets ? 3.0f : 4.0f) * x);

    float s = 0.5f * W * M * B + C + 0.3f * W * B + 0.2f * W * M;

    // Bands already occupied.
    if (wants.occupiedBands != nullptr && M > 0.1f) {
        const float* occ = wants.occupiedBands;
        float m = 0.0f;
        for (int32_t i = 0; i < 5; ++i) m = std::max(m, occ[i]);
        if (m > 0.01f) {
            static constexpr float kClash[5] = {1.5f, 0.8f, 0.6f, 1.2f, 1.5f};
            float free = 0.0f;
            float clash = 0.0f;
            for (std::size_t i = 0; i < 5; ++i) {
                const float r = occ[i] / m;
                const float e = file.bandEnergy[i];
                free += (1.0f - Clamp01(r)) * e;
                if (r > 0.5f) {
                    const float over = 2.0f * (r - 0.5f);
                    clash += e * over * over * kClash[i];
                }
            }
            s += 15.0f * M * Clamp01(2.0f * free);
            s = std::max(1.0f, s - 10.0f * M * Clamp01(clash));
        }
    }

    // Length. A wanted length of 0 (or a file of 0 seconds against it) counts as a full fit.
    const float D = file.duration;
    const float T = wants.wantedDuration;
    if (D >= T) {
        s += 15.0f * (D > 0.0f ? Clamp01(2.0f * T / D) : 1.0f);
    } else {
        const float q = D / T;
        s += 7.5f * q;
        if ((wants.kind == 1 || wants.kind == 2) && q < 0.85f) s *= q;
    }

    // Intensity.
    const float I = Clamp01(wants.intensity);
    const float soft = 0.3f * Clamp01(1.0f - 2.5f * file.spectralFlux) + 0.4f * Clamp01(1.0f - file.peakToRmsDb / 18.0f) +
                       0.3f * (1.0f - 2.0f * std::fabs(file.temporalCentroid - 0.5f));
    const float hard = 0.3f * Clamp01(1.0f - 5.0f * file.attackSeconds) + 0.4f * Clamp01(file.peakToRmsDb / 18.0f) +
                       0.3f * Clamp01(2.5f * file.spectralFlux);
    s += 10.0f * ((1.0f - I) * soft + I * hard);

    // Kind.
    const float zcr = file.zeroCrossingRate;
    const float pr = file.peakToRmsDb;
    const float tc = file.temporalCentroid;
    switch (wants.kind) {
        case 0:
            if (D >= 0.8f * T) {
                const float fit = T > 0.0f ? std::min(2.0f * T, D) / (2.0f * T) : 1.0f;
                s += 10.0f * (1.0f - 2.0f * std::fabs(fit - 0.5f));
            }
            s += 5.0f * Clamp01(1.0f - 3.0f * file.attackSeconds);
            break;
        case 1:
        case 2:
            s += 5.0f * Clamp01(2.0f * zcr) + 5.0f * Clamp01(1.0f - pr / 20.0f) + 5.0f * (1.0f - 3.0f * std::fabs(tc - 0.5f));
            break;
        case 3:
            s += 5.0f * Clamp01(D / std::max(1.0f, T)) + 3.0f * Clamp01(1.0f - pr / 20.0f) +
                 3.0f * Clamp01(1.0f - 3.0f * file.spectralFlux) + 2.0f * Clamp01(2.0f * zcr) +
                 2.0f * (1.0f - 3.0f * std::fabs(tc - 0.5f));
            break;
        case 4:
            s += 10.0f * Clamp01(2.0f * file.spectralFlux) + 5.0f * Clamp01(pr / 15.0f);
            break;
        default:
            s += 7.5f;
            break;
    }

    // Variety against the sounds already chosen.
    if (wants.descriptorTarget >= 0.0f && wants.descriptorCount >= 1) {
        const float e = std::fabs(DescriptorScore(file) - wants.descriptorTarget);
        s += 12.0f * Clamp01(2.0f * e);
        if (wants.descriptorCount >= 2 && e < 0.15f) s *= 0.7f;
    }

    const float g = F + (1.0f - F) * std::sqrt(std::max(M, 0.0f) * std::max(B, 0.0f));
    if (!hasSets) {
        return s * g;
    }
    float result = s * std::min(0.1f + 0.9f * std::max(0.0f, 1.0f - 3.0f * x), g);
    if (C < 0.01f) result *= 0.15f;
    return result;
}

}  // namespace

// [SECTION] Public functions

bool MatchKeywordSet(std::string_view text, const KeywordToken& set) {
    return MatchPattern(text, MakePattern(set.word));
}

int32_t ClassifyKeywordSet(const LibraryFile& file, const KeywordToken& set) {
    if (set.word.size() < 2) {
        return 0;
    }
    return ClassifyPattern(file, MakePattern(set.word));
}

float DescriptorScore(const LibraryFile& file) {
    return Clamp01(0.5f - 0.35f * file.harmonicity + 0.3f * file.flatness + 0.15f * Clamp01(file.zeroCrossingRate) -
                   (file.pitchConfidence > 0.5f ? 0.1f : 0.0f));
}

float ScoreCandidate(const LibraryFile& file, float weight, float wantedDuration, int32_t kind,
                     const std::vector<KeywordToken>& keywordSets, float intensity, const float* occupiedBands,
                     float descriptorTarget, int32_t descriptorCount) {
    const std::vector<PreparedSet> sets = PrepareSets(keywordSets);
    const Wants wants =
        MakeWants(weight, wantedDuration, kind, sets, intensity, occupiedBands, descriptorTarget, descriptorCount);
    bool keywordRejected = false;
    return ScoreOne(file, wants, keywordRejected);
}

std::vector<ScoredCandidate> ScoreCandidates(const Project& project, const std::vector<const LibraryFile*>& candidates,
                                             float weight, float wantedDuration, int32_t kind,
                                             const std::vector<KeywordToken>& keywordSets, int32_t maxCount,
                                             float intensity, const float* occupiedBands, float descriptorTarget,
                                             int32_t descriptorCount) {
    const std::vector<PreparedSet> sets = PrepareSets(keywordSets);
    const Wants wants =
        MakeWants(weight, wantedDuration, kind, sets, intensity, occupiedBands, descriptorTarget, descriptorCount);

    TextSet bannedPaths;
    TextSet bannedIds;
    if (!project.bannedFiles.empty()) bannedPaths.Build(project.bannedFiles);
    if (!project.bannedFileIds.empty()) bannedIds.Build(project.bannedFileIds);
    const bool likes = project.likesEnabled && project.likedCount > 0;
    TextSet liked;
    if (likes && !project.likedFiles.empty()) liked.Build(project.likedFiles);

    // Kept scores with their place in the candidate list, which orders equal scores.
    struct Kept {
        float score;
        uint32_t index;
    };
    std::vector<Kept> kept;
    kept.reserve(candidates.size());
    float bestScore = -1.0f;
    int64_t bestIndex = -1;

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const LibraryFile* file = candidates[i];
        if (file == nullptr) continue;
        if (!bannedIds.Empty() && bannedIds.Contains(file->fileId)) continue;
        if (!bannedPaths.Empty() && bannedPaths.Contains(file->path)) continue;

        bool keywordRejected = false;
        float score = ScoreOne(*file, wants, keywordRejected);
        if (keywordRejected) continue;
        if (score > bestScore) {
            bestScore = score;
            bestIndex = static_cast<int64_t>(i);
        }
        if (!(score > 5.0f)) continue;
        if (likes) {
            if (liked.Contains(file->path)) {
                score *= 1.5f;
            } else {
                float p[5];
                BandProportions(*file, p);
                float d = 0.0f;
                for (std::size_t b = 0; b < 5; ++b) {
                    const float diff = p[b] - project.likedBandMeans[b];
                    d += diff * diff;
                }
                const float dw = file->weight - project.likedDescriptorMeans[0];
                const float dz = file->zeroCrossingRate - project.likedDescriptorMeans[1];
                const float df = file->flatness - project.likedDescriptorMeans[2];
                d += 1.5f * dw * dw + dz * dz + df * df;
                score += 15.0f * std::exp(-8.0f * d);
            }
        }
        kept.push_back({score, static_cast<uint32_t>(i)});
    }
    if (kept.empty() && bestIndex >= 0) {
        kept.push_back({std::max(0.01f, bestScore), static_cast<uint32_t>(bestIndex)});
    }

    const std::size_t n = std::min(kept.size(), static_cast<std::size_t>(std::max(maxCount, 0)));
    std::vector<ScoredCandidate> result;
    if (n == 0) {
        return result;
    }
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                      [](const Kept& a, const Kept& b) { return a.score > b.score || (a.score == b.score && a.index < b.index); });
    result.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        result.push_back({candidates[kept[k].index], kept[k].score});
    }
    return result;
}

float RepetitionFactor(std::string_view path, const std::vector<SoundUse>& eventUses,
                       const std::vector<SoundUse>& projectUses, float time, uint64_t groupId) {
    for (const SoundUse& use : eventUses) {
        if (use.path == path) return 0.0f;
    }
    if (groupId != 0) {
        for (const SoundUse& use : eventUses) {
            if (use.groupId == groupId) return 0.0f;
        }
    }
    if (projectUses.empty()) {
        return 1.0f;
    }
    int32_t count = 0;
    float nearest = 1e9f;
    for (const SoundUse& use : projectUses) {
        if (use.path != path) continue;
        ++count;
        nearest = std::min(nearest, std::fabs(time - use.startTime));
    }
    float base = 1.0f;
    if (count >= 1 && nearest < 3.0f) {
        base = 0.1f;
    } else if (count >= 1 && nearest < 5.0f) {
        base = 0.2f;
    } else if (count >= 1 && nearest < 12.0f) {
        base = 0.5f;
    }
    if (count >= 4) return base * 0.3f;
    if (count >= 2) return base * 0.5f;
    if (count == 1) return base * 0.75f;
    return base;
}
