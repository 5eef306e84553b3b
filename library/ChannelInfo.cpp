/*
 * Turns the channel facts kept in library records into short display text. A description first
 * brings the per-path cache up to date, then looks the path up and lets the file's current
 * interpretation decide whether the stored layout code is used, replaced or detected again. Layout
 * codes link the two halves: one function assigns them and another indexes its name table with
 * them, so both must change together.
 */
#include "library/ChannelInfo.h"

#include "audio/ChannelLayout.h"
#include "library/ChannelInterpretation.h"
#include "library/LibraryManager.h"

int32_t ChannelLayoutCode(int32_t channels, const ChannelLayoutInfo& layout) {
    // Tested before the count, so a four-channel Ambisonic layout gives 10 and not 4 (quad).
    if (layout.ambisonic != 0) {
        return 10;
    }
    if (channels < 1) {
        return 0;
    }
    if (channels == 1 || channels == 2) {
        return channels;
    }
    if (layout.knownLayout == 0 || channels > 12) {
        return 0;
    }
    switch (channels) {
        case 3: return 3;
        case 4: return 4;
        case 5: return 5;
        case 6: return 6;
        case 8: return 7;
        case 10: return 8;
        case 12: return 9;
        default: return 0;  // 7, 9 and 11 channels have no named layout
    }
}

std::string ChannelLayoutName(int32_t code, int32_t channels) {
    static constexpr const char* kNames[] = {"mono", "stereo", "LCR", "quad", "5.0",
                                             "5.1", "7.1", "7.1.2", "7.1.4", "ambisonic"};
    if (code >= 1 && code <= 10) {
        // Codes start at 1 and the table at 0: twelve channels in a known layout give code 9,
        // which reads entry 8, "7.1.4".
        return kNames[code - 1];
    }
    return std::to_string(channels < 1 ? 0 : channels) + "ch";
}

void RebuildChannelInfoCache(LibraryManager& manager) {
    if (manager.channelInfoDirty == 0) {
        return;
    }
    manager.channelInfo.clear();
    for (const LibraryIndex& library : manager.libraries) {
        for (const LibraryFile& file : library.files) {
            // Assignment replaces an earlier entry, so for a path held by several libraries the
            // last record visited supplies the facts.
            manager.channelInfo[file.path] = ChannelInfo{file.channels, file.layoutCode, file.groupId, file.groupChannel};
        }
    }
    manager.channelInfoDirty = 0;
}

std::string DescribeFileChannels(LibraryManager& manager, const std::string& path) {
    if (path.empty()) {
        return {};
    }
    RebuildChannelInfoCache(manager);
    const auto found = manager.channelInfo.find(path);
    if (found == manager.channelInfo.end()) {
        return {};
    }
    const ChannelInfo& info = found->second;
    const int32_t mode = GetFileChannelInterpretation(path);
    if (mode == InterpretAmbisonic) {
        return "ambisonic";
    }
    if (mode == InterpretDiscrete) {
        return std::to_string(info.channels) + "ch";
    }
    int32_t code = info.layoutCode;
    // A stored 0 is a settled answer and is kept under Auto: six channels then read "6ch".
    // Surround detects again, because the stored code may not reflect that choice.
    if (code == -1 || mode == InterpretSurround) {
        // Without the file: the channel count, the channel-order preference and the interpretation decide.
        ChannelLayoutInfo layout;
        DetectChannelLayout(layout, nullptr, info.channels, GetChannelOrderFallback(), mode);
        code = ChannelLayoutCode(info.channels, layout);
    }
    return ChannelLayoutName(code, info.channels);
}
