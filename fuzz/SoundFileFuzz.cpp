// The sound-file readers of the renderer and the export on the input written as a sound file: each reads
// a region of a second (with handles) at a rate of its own, as a layer's render asks for one, and the
// channel layout is read as the export reads it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/ChannelLayout.h"
#include "audio/SoundFileReader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteFuzzInput("Fuzz.wav", data, size);

    std::vector<float> mono;
    int32_t preRoll = 0;
    ReadSourceRegionMono(path, 0.0f, 1.0f, 0.0f, 0.25f, 48000, mono, preRoll);

    std::vector<float> left;
    std::vector<float> right;
    uint8_t stereo = 0;
    ReadSourceRegionStereo(path, 0.01f, 1.0f, 0.25f, 0.25f, 44100, left, right, preRoll, stereo);

    std::vector<std::vector<float>> channels;
    int32_t channelCount = 0;
    ReadSourceRegionAllChannels(path, 0.0f, 1.0f, 0.0f, 0.0f, 96000, channels, preRoll, channelCount);

    std::vector<int32_t> roles;
    uint8_t ambisonic = 0;
    ReadSourceRegion(path, 0.0f, 1.0f, 48000, channels, roles, &ambisonic);

    ChannelLayoutInfo layout;
    ReadFileChannelLayout(layout, path);
    return 0;
}
