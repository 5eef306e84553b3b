#include "builder/Scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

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

inline uint64_t Load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// A hash from the length and three 8-byte words (first, middle, last): the ban and like look-ups run
// for every candidate, and a hash over the whole path would cost more than scoring it. Texts alike in
// those words only collide; the exact comparison on a hash hit keeps the answer right.
uint64_t HashText(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t c = 0;
    if (n >= 8) {
        a = Load8(p);
        b = Load8(p + (n - 8) / 2);
        c = Load8(p + n - 8);
    } else {
        std::memcpy(&a, p, n);
    }
    uint64_t h = (a ^ 0x9E3779B97F4A7C15ull) * 0xFF51AFD7ED558CCDull;
    h ^= (b + n) * 0xC4CEB9FE1A85EC53ull;
    h ^= ((c << 29) | (c >> 35)) * 0x94D049BB133111EBull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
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

// Minimum, maximum, square root and choice without branches: scoring runs over every file of a large
// library, where a data-dependent branch per term is mispredicted often enough to cost more than the
// arithmetic. FastMax (a, b) is a when a > b, else b (b also when either is NaN); FastMin alike.
#if defined(__SSE2__)
inline float FastMax(float a, float b) {
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
}
inline float FastMin(float a, float b) {
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b)));
}
inline float FastSqrt(float x) {
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
}
#else
inline float FastMax(float a, float b) {
    return a > b ? a : b;
}
inline float FastMin(float a, float b) {
    return a < b ? a : b;
}
inline float FastSqrt(float x) {
    return std::sqrt(x);
}
#endif
inline float Select(bool condition, float whenTrue, float whenFalse) {
    uint32_t t;
    uint32_t f;
    std::memcpy(&t, &whenTrue, 4);
    std::memcpy(&f, &whenFalse, 4);
    const uint32_t mask = 0u - static_cast<uint32_t>(condition);
    const uint32_t r = (t & mask) | (f & ~mask);
    float out;
    std::memcpy(&out, &r, 4);
    return out;
}

inline float Clamp01(float x) {
    return FastMin(FastMax(x, 0.0f), 1.0f);
}

void BandProportions(const LibraryFile& file, float p[5]) {
    const float sum = file.bandEnergy[0] + file.bandEnergy[1] + file.bandEnergy[2] + file.bandEnergy[3] +
                      file.bandEnergy[4];
    // One division for the five shares.
    const bool flat = !(sum > 0.01f);
    const float inverse = flat ? 0.0f : 1.0f / sum;
    for (std::size_t i = 0; i < 5; ++i) {
        p[i] = flat ? 0.2f : file.bandEnergy[i] * inverse;
    }
}

// What every candidate of one call is scored against.
struct Wants {
    std::array<float, 5> target = {};
    float weight = 0.0f;
    float wantedDuration = 0.0f;
    float halfInverseWanted = 0.0f;  // 1 / (2 × wantedDuration), 0 for no wanted length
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
    wants.halfInverseWanted = wantedDuration > 0.0f ? 1.0f / (2.0f * wantedDuration) : 0.0f;
    wants.kind = kind;
    wants.sets = sets.data();
    wants.setCount = sets.size();
    wants.intensity = intensity;
    wants.occupiedBands = occupiedBands;
    wants.descriptorTarget = descriptorTarget;
    wants.descriptorCount = descriptorCount;
    return wants;
}

// Candidates are scored in blocks: each term is computed for the whole block in a short loop of its
// own. One candidate's score is a long chain of dependent arithmetic (divisions, two square roots)
// that fills the processor's window by itself; a loop per term lets the chains of a block run side by
// side (and lets the compiler use vector instructions) instead of one after another.
constexpr int32_t kBlock = 16;

// The scores of `count` (at most kBlock) files; rejected[j] tells a rejection by the keyword sets (the
// file may not stand in for the event at all) from one by the brightness window (score 0, still
// eligible as a stand-in).
void ScoreBlock(const LibraryFile* const* files, int32_t count, const Wants& wants, float* scores, bool* rejectedOut) {
    // Slots past `count` score a default record and are thrown away: every term loop runs the full
    // block, a fixed trip count the compiler vectorises.
    static const LibraryFile kPadding;
    float W[kBlock], F[kBlock], C[kBlock];
    bool rejected[kBlock];
    const bool hasSets = wants.setCount > 0;

    // Keyword sets.
    for (int32_t j = 0; j < kBlock; ++j) {
        rejected[j] = false;
        W[j] = 50.0f;
        F[j] = 0.01f;
        C[j] = 0.0f;
        if (!hasSets || j >= count) continue;
        W[j] = 30.0f;
        F[j] = 0.1f;
        int32_t counted = 0;
        int32_t sum = 0;
        for (std::size_t k = 0; k < wants.setCount; ++k) {
            const PreparedSet& set = wants.sets[k];
            const int32_t c = set.usable ? ClassifyPattern(*files[j], set.pattern) : 0;
            if ((set.mode == 1 && c == 0) || (set.mode == 2 && c > 0)) {
                rejected[j] = true;
                break;
            }
            if (set.mode != 2 && set.usable) {
                ++counted;
                sum += c > 0 ? c : 0;
            }
        }
        if (counted > 0 && sum > 0) {
            C[j] = FastMin(static_cast<float>(sum) / (3.0f * static_cast<float>(counted)), 1.0f) * 50.0f;
        }
    }

    // The fields the terms read, gathered once.
    float e[5][kBlock], bright[kBlock], D[kBlock], pr[kBlock], tc[kBlock], flux[kBlock], attack[kBlock], zcr[kBlock];
    for (int32_t j = 0; j < kBlock; ++j) {
        const LibraryFile& f = j < count ? *files[j] : kPadding;
        for (int32_t i = 0; i < 5; ++i) e[i][j] = f.bandEnergy[static_cast<std::size_t>(i)];
        bright[j] = f.brightness;
        D[j] = f.duration;
        pr[j] = f.peakToRmsDb;
        tc[j] = f.temporalCentroid;
        flux[j] = f.spectralFlux;
        attack[j] = f.attackSeconds;
        zcr[j] = f.zeroCrossingRate;
    }

    // Spectral match against the wanted bands.
    float M[kBlock];
    const float* t = wants.target.data();
    static constexpr float kBandWeights[5] = {1.4f, 0.8f, 0.6f, 1.0f, 1.4f};
    for (int32_t j = 0; j < kBlock; ++j) {
        const float sum = e[0][j] + e[1][j] + e[2][j] + e[3][j] + e[4][j];
        const bool flat = !(sum > 0.01f);
        const float inverse = Select(flat, 0.0f, 1.0f / sum);
        float d = 0.0f;
        for (int32_t i = 0; i < 5; ++i) {
            const float p = Select(flat, 0.2f, e[i][j] * inverse);
            d += kBandWeights[i] * (p - t[i]) * (p - t[i]);
        }
        M[j] = FastMax(0.0f, 1.0f - 2.5f * FastSqrt(d));
    }

    // Brightness window and the base score.
    float x[kBlock], B[kBlock], s[kBlock];
    const float centre = 0.8f * wants.weight + 0.1f;
    const float slope = hasSets ? 3.0f : 4.0f;
    for (int32_t j = 0; j < kBlock; ++j) {
        x[j] = std::fabs(bright[j] - centre);
        B[j] = FastMax(0.02f, 1.0f - slope * x[j]);
        s[j] = 0.5f * W[j] * M[j] * B[j] + C[j] + 0.3f * W[j] * B[j] + 0.2f * W[j] * M[j];
    }

    // Bands already occupied.
    if (wants.occupiedBands != nullptr) {
        const float* occ = wants.occupiedBands;
        float m = 0.0f;
        for (int32_t i = 0; i < 5; ++i) m = FastMax(m, occ[i]);
        if (m > 0.01f) {
            static constexpr float kClash[5] = {1.5f, 0.8f, 0.6f, 1.2f, 1.5f};
            for (int32_t j = 0; j < kBlock; ++j) {
                if (!(M[j] > 0.1f)) continue;
                float free = 0.0f;
                float clash = 0.0f;
                for (int32_t i = 0; i < 5; ++i) {
                    const float r = occ[i] / m;
                    free += (1.0f - Clamp01(r)) * e[i][j];
                    if (r > 0.5f) {
                        const float over = 2.0f * (r - 0.5f);
                        clash += e[i][j] * over * over * kClash[i];
                    }
                }
                s[j] += 15.0f * M[j] * Clamp01(2.0f * free);
                s[j] = FastMax(1.0f, s[j] - 10.0f * M[j] * Clamp01(clash));
            }
        }
    }

    // Length. A wanted length of 0 (or a file of 0 seconds against it) counts as a full fit.
    const float T = wants.wantedDuration;
    const bool stretchKind = wants.kind == 1 || wants.kind == 2;
    for (int32_t j = 0; j < kBlock; ++j) {
        const bool longEnough = D[j] >= T;
        const float longer = 15.0f * Select(D[j] > 0.0f, Clamp01(2.0f * T / FastMax(D[j], 1e-30f)), 1.0f);
        const float q = Select(longEnough, 1.0f, D[j] / T);
        s[j] += Select(longEnough, longer, 7.5f * q);
        if (stretchKind) s[j] *= Select(q < 0.85f, q, 1.0f);
    }

    // Intensity.
    const float I = Clamp01(wants.intensity);
    for (int32_t j = 0; j < kBlock; ++j) {
        const float soft = 0.3f * Clamp01(1.0f - 2.5f * flux[j]) + 0.4f * Clamp01(1.0f - pr[j] * (1.0f / 18.0f)) +
                           0.3f * (1.0f - 2.0f * std::fabs(tc[j] - 0.5f));
        const float hard = 0.3f * Clamp01(1.0f - 5.0f * attack[j]) + 0.4f * Clamp01(pr[j] * (1.0f / 18.0f)) +
                           0.3f * Clamp01(2.5f * flux[j]);
        s[j] += 10.0f * ((1.0f - I) * soft + I * hard);
    }

    // Kind.
    switch (wants.kind) {
        case 0:
            for (int32_t j = 0; j < kBlock; ++j) {
                const float fit = Select(T > 0.0f, FastMin(2.0f * T, D[j]) * wants.halfInverseWanted, 1.0f);
                s[j] += Select(D[j] >= 0.8f * T, 10.0f * (1.0f - 2.0f * std::fabs(fit - 0.5f)), 0.0f);
                s[j] += 5.0f * Clamp01(1.0f - 3.0f * attack[j]);
            }
            break;
        case 1:
        case 2:
            for (int32_t j = 0; j < kBlock; ++j) {
                s[j] += 5.0f * Clamp01(2.0f * zcr[j]) + 5.0f * Clamp01(1.0f - pr[j] * (1.0f / 20.0f)) +
                        5.0f * (1.0f - 3.0f * std::fabs(tc[j] - 0.5f));
            }
            break;
        case 3:
            for (int32_t j = 0; j < kBlock; ++j) {
                s[j] += 5.0f * Clamp01(D[j] / FastMax(1.0f, T)) + 3.0f * Clamp01(1.0f - pr[j] * (1.0f / 20.0f)) +
                        3.0f * Clamp01(1.0f - 3.0f * flux[j]) + 2.0f * Clamp01(2.0f * zcr[j]) +
                        2.0f * (1.0f - 3.0f * std::fabs(tc[j] - 0.5f));
            }
            break;
        case 4:
            for (int32_t j = 0; j < kBlock; ++j) {
                s[j] += 10.0f * Clamp01(2.0f * flux[j]) + 5.0f * Clamp01(pr[j] * (1.0f / 15.0f));
            }
            break;
        default:
            for (int32_t j = 0; j < kBlock; ++j) s[j] += 7.5f;
            break;
    }

    // Variety against the sounds already chosen.
    if (wants.descriptorTarget >= 0.0f && wants.descriptorCount >= 1) {
        for (int32_t j = 0; j < count; ++j) {
            const float distance = std::fabs(DescriptorScore(*files[j]) - wants.descriptorTarget);
            s[j] += 12.0f * Clamp01(2.0f * distance);
            if (wants.descriptorCount >= 2 && distance < 0.15f) s[j] *= 0.7f;
        }
    }

    // Final factor; a file outside the brightness window (or rejected by a keyword set) scores 0.
    float out[kBlock];
    for (int32_t j = 0; j < kBlock; ++j) {
        const float g = F[j] + (1.0f - F[j]) * FastSqrt(FastMax(M[j], 0.0f) * FastMax(B[j], 0.0f));
        float result = s[j] * g;
        if (hasSets) {
            result = s[j] * FastMin(0.1f + 0.9f * FastMax(0.0f, 1.0f - 3.0f * x[j]), g);
            result *= Select(C[j] < 0.01f, 0.15f, 1.0f);
        }
        out[j] = Select(x[j] <= 0.4f && !rejected[j], result, 0.0f);
    }
    for (int32_t j = 0; j < count; ++j) {
        scores[j] = out[j];
        rejectedOut[j] = rejected[j];
    }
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
    const LibraryFile* one = &file;
    float score = 0.0f;
    bool keywordRejected = false;
    ScoreBlock(&one, 1, wants, &score, &keywordRejected);
    return score;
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

    // Every candidate is scored; bans are looked up only where they can change the answer (the entries
    // that reach the result, and the stand-in), which gives the same result as dropping banned files
    // first. Scores of keyword rejections are -infinity: they never stand in.
    struct Kept {
        float score;
        uint32_t index;
    };
    const std::size_t total = candidates.size();
    std::vector<float> scores(total, -INFINITY);
    // Every candidate is written and only those above the threshold advance the count: a select,
    // not a branch that a large library makes unpredictable.
    std::vector<Kept> kept(total);
    std::size_t keptCount = 0;

    const LibraryFile* block[kBlock];
    uint32_t blockIndex[kBlock];
    float blockScores[kBlock];
    bool blockRejected[kBlock];
    std::size_t next = 0;
    while (next < total) {
        int32_t count = 0;
        while (count < kBlock && next < total) {
            if (candidates[next] != nullptr) {
                block[count] = candidates[next];
                blockIndex[count] = static_cast<uint32_t>(next);
                ++count;
            }
            ++next;
        }
        ScoreBlock(block, count, wants, blockScores, blockRejected);
        for (int32_t j = 0; j < count; ++j) {
            if (blockRejected[j]) continue;
            const float score = blockScores[j];
            scores[blockIndex[j]] = score;
            const bool above = score > 5.0f;
            kept[keptCount] = {score, blockIndex[j]};
            keptCount += above ? 1 : 0;
        }
    }
    kept.resize(keptCount);
    if (likes) {
        for (Kept& entry : kept) {
            const LibraryFile& file = *candidates[entry.index];
            if (liked.Contains(file.path)) {
                entry.score *= 1.5f;
                continue;
            }
            float p[5];
            BandProportions(file, p);
            float d = 0.0f;
            for (std::size_t k = 0; k < 5; ++k) {
                const float diff = p[k] - project.likedBandMeans[k];
                d += diff * diff;
            }
            const float dw = file.weight - project.likedDescriptorMeans[0];
            const float dz = file.zeroCrossingRate - project.likedDescriptorMeans[1];
            const float df = file.flatness - project.likedDescriptorMeans[2];
            d += 1.5f * dw * dw + dz * dz + df * df;
            entry.score += 15.0f * std::exp(-8.0f * d);
        }
    }

    std::vector<ScoredCandidate> result;
    const std::size_t n = static_cast<std::size_t>(std::max(maxCount, 0));
    if (n == 0) {
        return result;
    }
    auto banned = [&](uint32_t index) {
        const LibraryFile& file = *candidates[index];
        return (!bannedIds.Empty() && bannedIds.Contains(file.fileId)) ||
               (!bannedPaths.Empty() && bannedPaths.Contains(file.path));
    };
    auto better = [](const Kept& a, const Kept& b) { return a.score > b.score || (a.score == b.score && a.index < b.index); };
    // The best entries in order, a slice at a time: banned ones are dropped and the slice refilled.
    result.reserve(std::min(n, kept.size()) + 1);
    std::size_t begin = 0;
    while (result.size() < n && begin < kept.size()) {
        const std::size_t end = std::min(begin + (n - result.size()), kept.size());
        std::partial_sort(kept.begin() + static_cast<std::ptrdiff_t>(begin), kept.begin() + static_cast<std::ptrdiff_t>(end),
                          kept.end(), better);
        for (std::size_t k = begin; k < end; ++k) {
            if (!banned(kept[k].index)) result.push_back({candidates[kept[k].index], kept[k].score});
        }
        begin = end;
    }
    if (result.empty()) {
        // Nothing above the threshold: the first best of the files the keyword rules let through.
        float bestScore = -1.0f;
        int64_t bestIndex = -1;
        for (std::size_t i = 0; i < total; ++i) {
            if (scores[i] > bestScore && !banned(static_cast<uint32_t>(i))) {
                bestScore = scores[i];
                bestIndex = static_cast<int64_t>(i);
            }
        }
        if (bestIndex >= 0) {
            result.push_back({candidates[static_cast<std::size_t>(bestIndex)], std::max(0.01f, bestScore)});
        }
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
