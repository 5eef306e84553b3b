#pragma once
// Channel facts of library files for display: the manager's per-path cache of channel counts and layout
// codes, the names of the layout codes ("mono", "5.1", "6ch" ...) and the description of one file under
// its current channel interpretation. UI thread only.

#include <cstdint>
#include <string>
#include <unordered_map>

struct LibraryManager;
struct ChannelLayoutInfo;

// Channel facts of one library file, copied from its record.
struct ChannelInfo {
    int32_t channels = 0;
    int32_t layoutCode = -1;  // -1 unknown
    uint64_t groupId = 0;
    int32_t groupChannel = -1;
};

// The manager's cache, keyed by file path.
using ChannelInfoMap = std::unordered_map<std::string, ChannelInfo>;

// The layout code of a detected layout: 10 ambisonic; 0 below 1 channel; 1 and 2 for 1 and 2 channels;
// for a known speaker layout of 3, 4, 5, 6, 8, 10 or 12 channels 3..9; otherwise 0 (discrete).
int32_t ChannelLayoutCode(int32_t channels, const ChannelLayoutInfo& layout);

// "mono", "stereo", "LCR", "quad", "5.0", "5.1", "7.1", "7.1.2", "7.1.4", "ambisonic" for codes 1..10;
// otherwise the channel count followed by "ch" (counts below 1 as 0).
std::string ChannelLayoutName(int32_t code, int32_t channels);

// Rebuilds manager.channelInfo from every library when manager.channelInfoDirty is set.
void RebuildChannelInfoCache(LibraryManager& manager);

// The description of a library file's channels under its current interpretation; empty for an empty or
// unknown path.
std::string DescribeFileChannels(LibraryManager& manager, const std::string& path);
