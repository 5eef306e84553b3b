#include "library/MultiMono.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kChannelSuffixes[] = {"L",   "R",   "C",   "LFE", "LS",  "RS",
                                                 "LRS", "RRS", "LTF", "RTF", "LTR", "RTR"};

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (AsciiUpper(text[i]) != upper[i]) return false;
    }
    return true;
}

// The rate in whole Hz (half away from zero); 0 for a rate that is not a usable positive number.
int64_t RoundedRate(float sampleRate) {
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate) || sampleRate > 1.0e9f) return 0;
    return std::llround(static_cast<double>(sampleRate));
}

// The folder part of a path: everything before its last '/', without trailing slashes unless that
// leaves nothing ("/" for a file at the root); empty for a bare name.
std::string_view ParentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

constexpr uint64_t kGroupHashBasis = 0x14650fb0739d0383ull;
constexpr uint64_t kGroupHashPrime = 0x100000001b3ull;

uint64_t HashAppend(uint64_t hash, std::string_view text) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kGroupHashPrime;
    }
    return hash;
}

// The hash of "<parent>\n<base>" as MultiMonoGroupId takes it, without the 0 -> 1 step.
uint64_t KeyHash(std::string_view parent, std::string_view base) {
    return HashAppend(HashAppend(HashAppend(kGroupHashBasis, parent), "\n"), base);
}

// ParseChannelSuffix without the copy: the channel, with `baseLength` the length of the stem's base.
int32_t ChannelSuffixOf(std::string_view stem, size_t& baseLength) {
    if (stem.empty()) return -1;
    const size_t separator = stem.find_last_of("._-");
    if (separator == std::string_view::npos || separator == 0 || separator + 1 == stem.size()) return -1;
    const std::string_view suffix = stem.substr(separator + 1);
    for (int32_t channel = 0; channel < static_cast<int32_t>(std::size(kChannelSuffixes)); ++channel) {
        if (EqualsUpper(suffix, kChannelSuffixes[channel])) {
            baseLength = separator;
            return channel;
        }
    }
    return -1;
}

}  // namespace

int32_t ParseChannelSuffix(std::string_view stem, std::string& base) {
    size_t baseLength = 0;
    const int32_t channel = ChannelSuffixOf(stem, baseLength);
    if (channel >= 0) base.assign(stem.substr(0, baseLength));
    return channel;
}

uint64_t MultiMonoGroupId(std::string_view key) {
    const uint64_t hash = HashAppend(kGroupHashBasis, key);
    return hash == 0 ? 1 : hash;
}

int64_t SiblingFrameCount(const LibraryFile& file) {
    if (file.frameCount > 0) return file.frameCount;
    const int64_t rate = RoundedRate(file.sampleRate);
    const double frames = static_cast<double>(file.duration) * static_cast<double>(rate);
    if (rate == 0 || !std::isfinite(frames) || frames < 0.0 || frames > 9.0e18) return 0;
    return std::llround(frames);
}

bool SiblingCandidateOf(const LibraryFile& file, size_t record, SiblingCandidate& candidate) {
    if (file.channels != 1) return false;
    size_t baseLength = 0;
    const int32_t channel = ChannelSuffixOf(file.stem, baseLength);
    if (channel < 0) return false;
    candidate.parent = ParentOf(file.path);
    candidate.base = std::string_view(file.stem).substr(0, baseLength);  // the base is the stem's start
    candidate.hash = KeyHash(candidate.parent, candidate.base);
    candidate.record = record;
    candidate.channel = channel;
    return true;
}

void GroupMultiMonoSiblings(LibraryIndex& library) {
    std::vector<LibraryFile>& files = library.files;

    // Every mono file with a channel suffix, with its group key as two views into its own path and stem
    // and the key's hash, so no key string is built per file.
    std::vector<SiblingCandidate> candidates;
    for (size_t i = 0; i < files.size(); ++i) {
        LibraryFile& file = files[i];
        file.groupId = 0;  // cleared in the same pass: the records are large, and one walk is cheaper
        file.groupChannel = -1;
        SiblingCandidate candidate;
        if (SiblingCandidateOf(file, i, candidate)) candidates.push_back(candidate);
    }
    GroupSiblingCandidates(files, candidates);
}

void GroupSiblingCandidates(std::vector<LibraryFile>& files, std::vector<SiblingCandidate>& candidates) {
    // Sorting by hash, then key, then record brings each group together in record order.
    std::sort(candidates.begin(), candidates.end(), [](const SiblingCandidate& a, const SiblingCandidate& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        if (a.parent != b.parent) return a.parent < b.parent;
        if (a.base != b.base) return a.base < b.base;
        return a.record < b.record;
    });

    for (size_t first = 0; first < candidates.size();) {
        size_t last = first + 1;
        while (last < candidates.size() && candidates[last].hash == candidates[first].hash &&
               candidates[last].parent == candidates[first].parent && candidates[last].base == candidates[first].base) {
            ++last;
        }
        const size_t begin = first;
        first = last;
        if (last - begin < 2) continue;
        const LibraryFile& reference = files[candidates[begin].record];
        const int64_t rate = RoundedRate(reference.sampleRate);
        const int64_t frames = SiblingFrameCount(reference);
        if (rate <= 0 || frames < 1) continue;
        uint32_t channelsSeen = 0;
        bool cancelled = false;
        for (size_t m = begin; m < last; ++m) {
            const LibraryFile& file = files[candidates[m].record];
            const uint32_t bit = 1u << candidates[m].channel;
            if (RoundedRate(file.sampleRate) != rate || SiblingFrameCount(file) != frames || (channelsSeen & bit)) {
                cancelled = true;
                break;
            }
            channelsSeen |= bit;
        }
        if (cancelled) continue;
        const uint64_t groupId = candidates[begin].hash == 0 ? 1 : candidates[begin].hash;  // as MultiMonoGroupId
        for (size_t m = begin; m < last; ++m) {
            files[candidates[m].record].groupId = groupId;
            files[candidates[m].record].groupChannel = candidates[m].channel;
        }
    }
}
