#include "library/MultiMono.h"

#include <cmath>
#include <unordered_map>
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

struct Member {
    size_t record;
    int32_t channel;
};

}  // namespace

int32_t ParseChannelSuffix(std::string_view stem, std::string& base) {
    if (stem.empty()) return -1;
    const size_t separator = stem.find_last_of("._-");
    if (separator == std::string_view::npos || separator == 0 || separator + 1 == stem.size()) return -1;
    const std::string_view suffix = stem.substr(separator + 1);
    for (int32_t channel = 0; channel < static_cast<int32_t>(std::size(kChannelSuffixes)); ++channel) {
        if (EqualsUpper(suffix, kChannelSuffixes[channel])) {
            base.assign(stem.substr(0, separator));
            return channel;
        }
    }
    return -1;
}

uint64_t MultiMonoGroupId(std::string_view key) {
    uint64_t hash = 0x14650fb0739d0383ull;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash == 0 ? 1 : hash;
}

int64_t SiblingFrameCount(const LibraryFile& file) {
    if (file.frameCount > 0) return file.frameCount;
    const int64_t rate = RoundedRate(file.sampleRate);
    const double frames = static_cast<double>(file.duration) * static_cast<double>(rate);
    if (rate == 0 || !std::isfinite(frames) || frames < 0.0 || frames > 9.0e18) return 0;
    return std::llround(frames);
}

void GroupMultiMonoSiblings(LibraryIndex& library) {
    std::vector<LibraryFile>& files = library.files;
    for (LibraryFile& file : files) {
        file.groupId = 0;
        file.groupChannel = -1;
    }

    std::unordered_map<std::string, std::vector<Member>> candidates;
    std::string base;
    std::string key;
    for (size_t i = 0; i < files.size(); ++i) {
        const LibraryFile& file = files[i];
        if (file.channels != 1) continue;
        const int32_t channel = ParseChannelSuffix(file.stem, base);
        if (channel < 0) continue;
        key.assign(ParentOf(file.path));
        key.push_back('\n');
        key.append(base);
        candidates[key].push_back(Member{i, channel});
    }

    for (const auto& [groupKey, members] : candidates) {
        if (members.size() < 2) continue;
        const LibraryFile& reference = files[members.front().record];
        const int64_t rate = RoundedRate(reference.sampleRate);
        const int64_t frames = SiblingFrameCount(reference);
        if (rate <= 0 || frames < 1) continue;
        uint32_t channelsSeen = 0;
        bool cancelled = false;
        for (const Member& member : members) {
            const LibraryFile& file = files[member.record];
            const uint32_t bit = 1u << member.channel;
            if (RoundedRate(file.sampleRate) != rate || SiblingFrameCount(file) != frames || (channelsSeen & bit)) {
                cancelled = true;
                break;
            }
            channelsSeen |= bit;
        }
        if (cancelled) continue;
        const uint64_t groupId = MultiMonoGroupId(groupKey);
        for (const Member& member : members) {
            files[member.record].groupId = groupId;
            files[member.record].groupChannel = member.channel;
        }
    }
}
