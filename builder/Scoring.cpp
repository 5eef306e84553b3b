// Candidate scoring.
//
// [SECTION] Keyword patterns
// [SECTION] Like look-ups
// [SECTION] Scoring a block of candidates
// [SECTION] Public functions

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
    // Bytes that fold to the first pattern byte: itself and, for a letter, its capital.
    const unsigned char firstUpper = first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - 'a' + 'A') : first;
    const std::size_t last = n - m;
    const unsigned char* const stop = t + last + 1;
    for (std::size_t i = 0; i <= last; ++i) {
        // Jump to the next byte that can start a match (memchr scans many bytes per step).
        const unsigned char* from = t + i;
        const auto* lower = static_cast<const unsigned char*>(std::memchr(from, first, static_cast<std::size_t>(stop - from)));
        const unsigned char* next = lower != nullptr ? lower : stop;
        if (firstUpper != first && next > from) {
            const auto* upper =
                static_cast<const unsigned char*>(std::memchr(from, firstUpper, static_cast<std::size_t>(next - from)));
            if (upper != nullptr) next = upper;
        }
        if (next == stop) break;
        i = static_cast<std::size_t>(next - t);
        if (kFold[t[i + 1]] != second) continue;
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

// [SECTION] Like look-ups

inline uint64_t Load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// A hash from the length and three 8-byte words (first, middle, last): the like look-up runs for every
// kept candidate, and a hash over the whole path would cost more than scoring it. Texts alike in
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

// [SECTION] Scoring a block of candidates

inline float Clamp01(float x) {
    return std::min(std::max(x, 0.0f), 1.0f);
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

// Candidates are scored in blocks of sixteen, four at a time in vector lanes: one candidate's score is
// a long chain of dependent arithmetic (divisions, two square roots) that a processor cannot overlap
// with the next candidate's, and a data-dependent branch per term is mispredicted often enough in a
// large library to cost more than the arithmetic. Lanes compute every term and selects pick the
// results, exactly as the scalar rules read.
constexpr int32_t kBlock = 16;
constexpr int32_t kLanes = 4;
constexpr int32_t kVectors = kBlock / kLanes;

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t M4 __attribute__((vector_size(16)));

inline V4 Splat(float v) {
    return V4{v, v, v, v};
}
inline V4 VMax(V4 a, V4 b) {
    return a > b ? a : b;
}
inline V4 VMin(V4 a, V4 b) {
    return a < b ? a : b;
}
inline V4 VClamp01(V4 x) {
    return VMin(VMax(x, Splat(0.0f)), Splat(1.0f));
}
inline V4 VAbs(V4 x) {
    return x < Splat(0.0f) ? -x : x;
}
inline V4 VSqrt(V4 x) {
#if defined(__SSE2__)
    return reinterpret_cast<V4>(_mm_sqrt_ps(reinterpret_cast<__m128>(x)));
#else
    return V4{std::sqrt(x[0]), std::sqrt(x[1]), std::sqrt(x[2]), std::sqrt(x[3])};
#endif
}

// The scores of `count` (at most kBlock) files; rejectedOut[j] tells a rejection by the keyword sets
// (the file may not stand in for the event at all) from one by the brightness window (score 0, still
// eligible as a stand-in).
// `classRows`, when given, holds per file a row of the memo's answers for the sets (-1: not yet matched,
// filled in here).
void ScoreBlock(const LibraryFile* const* files, int32_t count, const Wants& wants, float* scores, bool* rejectedOut,
                int8_t* const* classRows = nullptr) {
    // Slots past `count` score a default record and are thrown away.
    static const LibraryFile kPadding;
    V4 W[kVectors], F[kVectors], C[kVectors];
    M4 rejected[kVectors];
    const bool hasSets = wants.setCount > 0;

    // Keyword sets.
    for (int32_t v = 0; v < kVectors; ++v) {
        W[v] = Splat(hasSets ? 30.0f : 50.0f);
        F[v] = Splat(hasSets ? 0.1f : 0.01f);
        C[v] = Splat(0.0f);
        rejected[v] = M4{0, 0, 0, 0};
    }
    if (hasSets) {
        for (int32_t j = 0; j < count; ++j) {
            int32_t counted = 0;
            int32_t sum = 0;
            bool out = false;
            for (std::size_t k = 0; k < wants.setCount; ++k) {
                const PreparedSet& set = wants.sets[k];
                int32_t c = 0;
                if (set.usable) {
                    if (classRows == nullptr) {
                        c = ClassifyPattern(*files[j], set.pattern);
                    } else {
                        int8_t& known = classRows[j][k];
                        if (known < 0) known = static_cast<int8_t>(ClassifyPattern(*files[j], set.pattern));
                        c = known;
                    }
                }
                if ((set.mode == 1 && c == 0) || (set.mode == 2 && c > 0)) {
                    out = true;
                    break;
                }
                if (set.mode != 2 && set.usable) {
                    ++counted;
                    sum += c > 0 ? c : 0;
                }
            }
            rejected[j / kLanes][j % kLanes] = out ? -1 : 0;
            if (!out && counted > 0 && sum > 0) {
                C[j / kLanes][j % kLanes] =
                    std::min(static_cast<float>(sum) / (3.0f * static_cast<float>(counted)), 1.0f) * 50.0f;
            }
        }
    }

    // The fields the terms read, gathered once.
    V4 e[5][kVectors], bright[kVectors], D[kVectors], pr[kVectors], tc[kVectors], flux[kVectors], attack[kVectors],
        zcr[kVectors];
    for (int32_t j = 0; j < kBlock; ++j) {
        const LibraryFile& f = j < count ? *files[j] : kPadding;
        const int32_t v = j / kLanes;
        const int32_t l = j % kLanes;
        for (int32_t i = 0; i < 5; ++i) e[i][v][l] = f.bandEnergy[static_cast<std::size_t>(i)];
        bright[v][l] = f.brightness;
        D[v][l] = f.duration;
        pr[v][l] = f.peakToRmsDb;
        tc[v][l] = f.temporalCentroid;
        flux[v][l] = f.spectralFlux;
        attack[v][l] = f.attackSeconds;
        zcr[v][l] = f.zeroCrossingRate;
    }

    static constexpr float kBandWeights[5] = {1.4f, 0.8f, 0.6f, 1.0f, 1.4f};
    const float* t = wants.target.data();
    const V4 centre = Splat(0.8f * wants.weight + 0.1f);
    const V4 slope = Splat(hasSets ? 3.0f : 4.0f);
    const float T = wants.wantedDuration;
    const V4 vT = Splat(T);
    const bool stretchKind = wants.kind == 1 || wants.kind == 2;
    const V4 I = Splat(std::min(std::max(wants.intensity, 0.0f), 1.0f));
    const V4 zero = Splat(0.0f);
    const V4 one = Splat(1.0f);
    const V4 half = Splat(0.5f);
    const bool occupied = wants.occupiedBands != nullptr;
    const bool variety = wants.descriptorTarget >= 0.0f && wants.descriptorCount >= 1;

    V4 M[kVectors], B[kVectors], x[kVectors], s[kVectors];
    for (int32_t v = 0; v < kVectors; ++v) {
        // Spectral match against the wanted bands.
        const V4 sum = e[0][v] + e[1][v] + e[2][v] + e[3][v] + e[4][v];
        const M4 flat = !(sum > Splat(0.01f));
        const V4 inverse = flat ? zero : one / sum;
        V4 d = zero;
        for (int32_t i = 0; i < 5; ++i) {
            const V4 p = flat ? Splat(0.2f) : e[i][v] * inverse;
            const V4 diff = p - Splat(t[i]);
            d += Splat(kBandWeights[i]) * diff * diff;
        }
        M[v] = VMax(zero, one - Splat(2.5f) * VSqrt(d));

        // Brightness window and the base score.
        x[v] = VAbs(bright[v] - centre);
        B[v] = VMax(Splat(0.02f), one - slope * x[v]);
        s[v] = half * W[v] * M[v] * B[v] + C[v] + Splat(0.3f) * W[v] * B[v] + Splat(0.2f) * W[v] * M[v];
    }

    // Bands already occupied (the builder's own calls only), one candidate at a time.
    if (occupied) {
        const float* occ = wants.occupiedBands;
        float m = 0.0f;
        for (int32_t i = 0; i < 5; ++i) m = std::max(m, occ[i]);
        if (m > 0.01f) {
            static constexpr float kClash[5] = {1.5f, 0.8f, 0.6f, 1.2f, 1.5f};
            for (int32_t j = 0; j < count; ++j) {
                const int32_t v = j / kLanes;
                const int32_t l = j % kLanes;
                const float Mj = M[v][l];
                if (!(Mj > 0.1f)) continue;
                float free = 0.0f;
                float clash = 0.0f;
                for (int32_t i = 0; i < 5; ++i) {
                    const float r = occ[i] / m;
                    free += (1.0f - std::min(std::max(r, 0.0f), 1.0f)) * e[i][v][l];
                    if (r > 0.5f) {
                        const float over = 2.0f * (r - 0.5f);
                        clash += e[i][v][l] * over * over * kClash[i];
                    }
                }
                float sj = s[v][l] + 15.0f * Mj * std::min(std::max(2.0f * free, 0.0f), 1.0f);
                sj = std::max(1.0f, sj - 10.0f * Mj * std::min(std::max(clash, 0.0f), 1.0f));
                s[v][l] = sj;
            }
        }
    }

    for (int32_t v = 0; v < kVectors; ++v) {
        // Length. A wanted length of 0 (or a file of 0 seconds against it) counts as a full fit.
        const M4 longEnough = D[v] >= vT;
        const V4 longer = Splat(15.0f) * (D[v] > zero ? VClamp01(Splat(2.0f * T) / VMax(D[v], Splat(1e-30f))) : one);
        const V4 q = longEnough ? one : D[v] / vT;
        V4 sv = s[v] + (longEnough ? longer : Splat(7.5f) * q);
        if (stretchKind) sv *= q < Splat(0.85f) ? q : one;

        // Intensity.
        const V4 ratio18 = pr[v] * Splat(1.0f / 18.0f);
        const V4 soft = Splat(0.3f) * VClamp01(one - Splat(2.5f) * flux[v]) + Splat(0.4f) * VClamp01(one - ratio18) +
                        Splat(0.3f) * (one - Splat(2.0f) * VAbs(tc[v] - half));
        const V4 hard = Splat(0.3f) * VClamp01(one - Splat(5.0f) * attack[v]) + Splat(0.4f) * VClamp01(ratio18) +
                        Splat(0.3f) * VClamp01(Splat(2.5f) * flux[v]);
        sv += Splat(10.0f) * ((one - I) * soft + I * hard);

        // Kind.
        switch (wants.kind) {
            case 0: {
                const V4 fit = T > 0.0f ? VMin(Splat(2.0f * T), D[v]) * Splat(wants.halfInverseWanted) : one;
                const V4 fitTerm = Splat(10.0f) * (one - Splat(2.0f) * VAbs(fit - half));
                sv += D[v] >= Splat(0.8f * T) ? fitTerm : zero;
                sv += Splat(5.0f) * VClamp01(one - Splat(3.0f) * attack[v]);
                break;
            }
            case 1:
            case 2:
                sv += Splat(5.0f) * VClamp01(Splat(2.0f) * zcr[v]) +
                      Splat(5.0f) * VClamp01(one - pr[v] * Splat(1.0f / 20.0f)) +
                      Splat(5.0f) * (one - Splat(3.0f) * VAbs(tc[v] - half));
                break;
            case 3:
                sv += Splat(5.0f) * VClamp01(D[v] / Splat(std::max(1.0f, T))) +
                      Splat(3.0f) * VClamp01(one - pr[v] * Splat(1.0f / 20.0f)) +
                      Splat(3.0f) * VClamp01(one - Splat(3.0f) * flux[v]) + Splat(2.0f) * VClamp01(Splat(2.0f) * zcr[v]) +
                      Splat(2.0f) * (one - Splat(3.0f) * VAbs(tc[v] - half));
                break;
            case 4:
                sv += Splat(10.0f) * VClamp01(Splat(2.0f) * flux[v]) + Splat(5.0f) * VClamp01(pr[v] * Splat(1.0f / 15.0f));
                break;
            default:
                sv += Splat(7.5f);
                break;
        }
        s[v] = sv;
    }

    // Variety against the sounds already chosen.
    if (variety) {
        for (int32_t j = 0; j < count; ++j) {
            const int32_t v = j / kLanes;
            const int32_t l = j % kLanes;
            const float distance = std::fabs(DescriptorScore(*files[j]) - wants.descriptorTarget);
            float sj = s[v][l] + 12.0f * std::min(std::max(2.0f * distance, 0.0f), 1.0f);
            if (wants.descriptorCount >= 2 && distance < 0.15f) sj *= 0.7f;
            s[v][l] = sj;
        }
    }

    // Final factor; a file outside the brightness window (or rejected by a keyword set) scores 0.
    for (int32_t v = 0; v < kVectors; ++v) {
        const V4 g = F[v] + (one - F[v]) * VSqrt(VMax(M[v], zero) * VMax(B[v], zero));
        V4 result = s[v] * g;
        if (hasSets) {
            result = s[v] * VMin(Splat(0.1f) + Splat(0.9f) * VMax(zero, one - Splat(3.0f) * x[v]), g);
            result *= C[v] < Splat(0.01f) ? Splat(0.15f) : one;
        }
        const M4 keep = (x[v] <= Splat(0.4f)) & (rejected[v] == 0);
        const V4 out = keep ? result : zero;
        for (int32_t l = 0; l < kLanes; ++l) {
            const int32_t j = v * kLanes + l;
            if (j < count) {
                scores[j] = out[l];
                rejectedOut[j] = rejected[v][l] != 0;
            }
        }
    }
}

// A candidate that scored, by its place in the candidate list (which orders equal scores).
struct Kept {
    float score;
    uint32_t index;
};

// A 12-bit filter key of a text from its length and its last eight bytes (where the paths and
// identities of one library differ most).
inline uint32_t FilterKey(const std::string& text) {
    const std::size_t n = text.size();
    uint64_t tail = 0;
    std::memcpy(&tail, text.data() + (n >= 8 ? n - 8 : 0), n >= 8 ? 8 : n);
    const uint64_t h = (tail ^ (n * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>(h >> 52);
}

// Which entries of a slice are banned (by path or identity), in one pass over the project's ban
// lists: only the few entries that can reach the result are ever checked, and a ban is compared with
// them only when its filter key matches one of theirs.
void MarkBanned(const Project& project, const std::vector<const LibraryFile*>& candidates, const Kept* entries,
                std::size_t count, std::vector<uint8_t>& banned) {
    banned.assign(count, 0);
    uint64_t pathKeys[64] = {};
    uint64_t idKeys[64] = {};
    for (std::size_t k = 0; k < count; ++k) {
        const LibraryFile& file = *candidates[entries[k].index];
        const uint32_t p = FilterKey(file.path);
        pathKeys[p >> 6] |= 1ull << (p & 63);
        if (!file.fileId.empty()) {
            const uint32_t i = FilterKey(file.fileId);
            idKeys[i >> 6] |= 1ull << (i & 63);
        }
    }
    auto mark = [&](const std::vector<std::string>& bans, const uint64_t* keys, bool ids) {
        for (const std::string& ban : bans) {
            if (ban.empty()) continue;
            const uint32_t key = FilterKey(ban);
            if ((keys[key >> 6] & (1ull << (key & 63))) == 0) continue;
            for (std::size_t k = 0; k < count; ++k) {
                const LibraryFile& file = *candidates[entries[k].index];
                if ((ids ? file.fileId : file.path) == ban) banned[k] = 1;
            }
        }
    };
    mark(project.bannedFileIds, idKeys, true);
    mark(project.bannedFiles, pathKeys, false);
}

// Appends to `result` the best `n` entries of `list` that are not banned, best first: a slice at a
// time is brought to the front in order, its banned entries dropped and the slice refilled.
void TakeBest(const Project& project, const std::vector<const LibraryFile*>& candidates, std::vector<Kept>& list,
              std::size_t n, std::vector<ScoredCandidate>& result) {
    const bool anyBans = !project.bannedFiles.empty() || !project.bannedFileIds.empty();
    auto better = [](const Kept& a, const Kept& b) { return a.score > b.score || (a.score == b.score && a.index < b.index); };
    std::vector<uint8_t> banned;
    std::size_t taken = 0;
    std::size_t begin = 0;
    while (taken < n && begin < list.size()) {
        const std::size_t end = std::min(begin + (n - taken), list.size());
        std::partial_sort(list.begin() + static_cast<std::ptrdiff_t>(begin), list.begin() + static_cast<std::ptrdiff_t>(end),
                          list.end(), better);
        if (anyBans) {
            MarkBanned(project, candidates, list.data() + begin, end - begin, banned);
        }
        for (std::size_t k = begin; k < end; ++k) {
            if (anyBans && banned[k - begin]) continue;
            result.push_back({candidates[list[k].index], list[k].score});
            ++taken;
        }
        begin = end;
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
                                             int32_t descriptorCount, KeywordMatchMemo* memo) {
    const std::vector<PreparedSet> sets = PrepareSets(keywordSets);
    const std::size_t setCount = sets.size();
    if (memo != nullptr && setCount > 0) {
        const auto sameSets = [&] {
            if (memo->sets.size() != setCount) return false;
            for (std::size_t k = 0; k < setCount; ++k) {
                if (memo->sets[k].word != keywordSets[k].word || memo->sets[k].mode != keywordSets[k].mode) return false;
            }
            return true;
        };
        if (memo->candidates != &candidates || memo->candidateCount != candidates.size() || !sameSets()) {
            memo->candidates = &candidates;
            memo->candidateCount = candidates.size();
            memo->sets = keywordSets;
            memo->classes.assign(candidates.size() * setCount, -1);
        }
    } else {
        memo = nullptr;
    }
    const Wants wants =
        MakeWants(weight, wantedDuration, kind, sets, intensity, occupiedBands, descriptorTarget, descriptorCount);

    const bool likes = project.likesEnabled && project.likedCount > 0;
    TextSet liked;
    if (likes && !project.likedFiles.empty()) liked.Build(project.likedFiles);

    // Every candidate is scored; bans are looked up only where they can change the answer (the entries
    // that reach the result, and the stand-in), which gives the same result as dropping banned files
    // first. Scores of keyword rejections are -infinity: they never stand in.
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
    int8_t* blockRows[kBlock];
    std::size_t next = 0;
    while (next < total) {
        int32_t count = 0;
        while (count < kBlock && next < total) {
            if (candidates[next] != nullptr) {
                block[count] = candidates[next];
                blockIndex[count] = static_cast<uint32_t>(next);
                if (memo != nullptr) blockRows[count] = memo->classes.data() + next * setCount;
                ++count;
            }
            ++next;
        }
        ScoreBlock(block, count, wants, blockScores, blockRejected, memo != nullptr ? blockRows : nullptr);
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
    result.reserve(std::min(n, kept.size()) + 1);
    TakeBest(project, candidates, kept, n, result);
    if (result.empty()) {
        // Nothing above the threshold: the first best of the files the keyword rules let through (the
        // first in candidate order among equal scores), at least 0.01.
        std::vector<Kept> passed;
        for (std::size_t i = 0; i < total; ++i) {
            if (scores[i] > -1.0f) passed.push_back({scores[i], static_cast<uint32_t>(i)});
        }
        TakeBest(project, candidates, passed, 1, result);
        if (!result.empty()) result[0].score = std::max(0.01f, result[0].score);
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
