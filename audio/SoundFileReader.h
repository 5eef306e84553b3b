#pragma once
// Cutting a time region out of a sound file as float samples at a requested rate, and two small file
// queries. Every sound the program plays, renders or exports comes through here. libsndfile reads every
// file; only regular files are opened (a FIFO or device named like a sound file never blocks a reader).
//
// Failure is a false result (or an empty output), never a message: the renderer turns an unreadable
// source into silence and marks the layer missing. Every reader closes its file before it returns and
// keeps no state between calls, so all of them may run on any thread at once.
//
// Frame positions are rate × time in double precision, rounded to the nearest frame: the times are f32
// seconds, and a single-precision product is off by whole frames past 349 s at 48 kHz.

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio/ChannelLayout.h"

struct LayerResult;
struct RenderBlock;

struct AudioFileInfo {
    int32_t channels = 0;
    float durationSeconds = 0.0f;  // frames ÷ sample rate; 0 when the rate is not positive
};

// Opens a regular file for reading (the path's bytes as they are). nullptr when the path is not a regular
// file or libsndfile cannot read it. The caller closes the handle with sf_close.
SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info);

// Channels and duration of the file, cached by path for the life of the program: a file that cannot be
// opened is remembered as {0, 0} and not tried again.
AudioFileInfo GetAudioFileInfo(const std::string& path);

// Bits per sample of a libsndfile subtype (the low 16 bits of the format word): 8, 24, 32, 64, else 16.
int32_t BitsForSubtype(int16_t subtype);

// A multichannel region for rendering: one vector per file channel at `targetRate` (16-tap windowed sinc,
// new length rounded) and the channel roles. At most 600 s. Accepts files of 3 to 12 channels with a known
// speaker layout, and, when `ambisonic` is given, 4-channel B-format files (delivered in AmbiX order W, Y,
// Z, X with empty roles and *ambisonic = 1). Mono, stereo and Discrete files are refused. A start at or
// past the file's end fails (the file may have been shortened since the layer was placed).
bool ReadSourceRegion(const std::string& path, float start, float duration, int32_t targetRate,
                      std::vector<std::vector<float>>& channels, std::vector<int32_t>& roles, uint8_t* ambisonic);

// The readers below take `headHandle` seconds before the start and `tailHandle` seconds after the end as
// well (as far as the file has them); `preRoll` receives how many output frames lie before the requested
// start. They resample linearly (new length truncated) and have no length cap.

// The average of all channels. True when the output is not empty.
bool ReadSourceRegionMono(const std::string& path, float start, float duration, float headHandle, float tailHandle,
                          int32_t targetRate, std::vector<float>& out, int32_t& preRoll);

// Channels 0 and 1 (further channels dropped, stereo = 1), or the mono channel in `left` with `right`
// emptied (stereo = 0). True when left is not empty.
bool ReadSourceRegionStereo(const std::string& path, float start, float duration, float headHandle,
                            float tailHandle, int32_t targetRate, std::vector<float>& left, std::vector<float>& right,
                            int32_t& preRoll, uint8_t& stereo);

// Every channel as stored in the file. True when there is at least one channel and channel 0 is not empty.
bool ReadSourceRegionAllChannels(const std::string& path, float start, float duration, float headHandle,
                                 float tailHandle, int32_t targetRate, std::vector<std::vector<float>>& channels,
                                 int32_t& preRoll, int32_t& channelCount);

// A layer's source segment (filepath, sourceOffset, sourceDuration) with its layout, for export. Files of a
// known layout, and 4-channel B-format files (delivered in AmbiX order).
bool LoadLayerSourceForExport(const LayerResult& layer, int32_t targetRate, int32_t channelOrder,
                              std::vector<std::vector<float>>& channels, ChannelLayoutInfo& layout);

// A fill layer for export: its source's channels assembled from the block's fill plan (segments of source
// start, length and equal-power crossfade, in frames at the target rate) over the layer's duration.
bool LoadLayerRegionForExport(const LayerResult& layer, const RenderBlock& block, int32_t targetRate,
                              int32_t channelOrder, std::vector<std::vector<float>>& channels,
                              ChannelLayoutInfo& layout);

// The layout of the file from its channel map and the channel-order preference, ignoring the per-file
// interpretation; a file that does not open counts as one channel.
void ReadFileChannelLayout(ChannelLayoutInfo& layout, const std::string& path);
