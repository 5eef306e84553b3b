#include "audio/SoundFileReader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/AudioEngine.h"
#include "audio/Resample.h"
#include "library/ChannelInterpretation.h"
#include "model/LayerResult.h"

namespace {

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// Interleaved samples decoded per sf_readf_float call: large enough that libsndfile's own per-call cost
// vanishes, small enough to stay in cache while it is spread into the channel vectors.
constexpr sf_count_t kChunkSamples = 8192;
constexpr double kMaxRegionSeconds = 600.0;

bool HasFrames(const SF_INFO& info) { return info.frames >= 1 && info.samplerate >= 1 && info.channels >= 1; }

// Opened with valid frames and rate, or null.
SoundFile OpenWithFrames(const std::string& path, SF_INFO& info) {
    SoundFile file(OpenSoundFile(path, info));
    if (file && !HasFrames(info)) {
        file.reset();
    }
    return file;
}

// rate × seconds to the nearest frame, in double precision; clamped far outside any file so that the
// conversion to an integer stays defined (NaN gives the lower bound).
sf_count_t FramesAt(double seconds, double rate) {
    constexpr double kLimit = 4.0e18;
    const double position = seconds * rate;
    if (!(position > -kLimit)) {
        return static_cast<sf_count_t>(-kLimit);
    }
    if (position > kLimit) {
        return static_cast<sf_count_t>(kLimit);
    }
    return static_cast<sf_count_t>(std::llround(position));
}

int32_t ClampToInt32(sf_count_t value) {
    return static_cast<int32_t>(std::clamp<sf_count_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

// Vectors are sized from file headers; a region too large for memory fails the read like any other.
bool TryResize(std::vector<float>& samples, sf_count_t count) {
    try {
        samples.resize(static_cast<size_t>(count));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The frames a reader with handles takes: from `startFrame`, `frames` long, and how far before the start
// of the request the first one lies (seconds).
struct Region {
    sf_count_t startFrame = 0;
    sf_count_t frames = 0;
    double leadSeconds = 0.0;
};

bool RegionWithHandles(const SF_INFO& info, float start, float duration, float headHandle, float tailHandle,
                       Region& region) {
    const double rate = info.samplerate;
    const double headStart = std::max(static_cast<double>(start) - static_cast<double>(headHandle), 0.0);
    const double endTime = std::min(static_cast<double>(start) + static_cast<double>(duration) +
                                        static_cast<double>(tailHandle),
                                    static_cast<double>(info.frames) / rate);
    if (!std::isfinite(headStart) || std::isnan(endTime)) {
        return false;
    }
    region.startFrame = FramesAt(headStart, rate);
    const sf_count_t endFrame = std::min(FramesAt(endTime, rate), info.frames);
    region.frames = endFrame - region.startFrame;
    region.leadSeconds = static_cast<double>(start) - headStart;
    return region.frames >= 1;
}

bool SeekTo(SNDFILE* file, sf_count_t frame) {
    return frame <= 0 || sf_seek(file, frame, SEEK_SET) == frame;
}

// Reads up to `frames` frames in chunks and hands each interleaved chunk to `take(samples, count, at)`,
// `at` being the frame offset of the chunk within the region. Returns the frames read.
template <typename Take>
sf_count_t ReadInChunks(SNDFILE* file, int channels, sf_count_t frames, Take take) {
    const sf_count_t chunkFrames = std::max<sf_count_t>(1, kChunkSamples / channels);
    // One chunk's worth per thread, kept between reads: at most kChunkSamples floats (or one frame of a
    // file with more channels than that).
    thread_local std::vector<float> scratch;
    const auto needed = static_cast<size_t>(std::min(chunkFrames, frames) * channels);
    if (scratch.size() < needed) {
        scratch.resize(needed);
    }
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t want = std::min(chunkFrames, frames - done);
        const sf_count_t got = sf_readf_float(file, scratch.data(), want);
        if (got <= 0) {
            break;
        }
        take(scratch.data(), got, done);
        done += got;
        if (got < want) {
            break;
        }
    }
    return done;
}

template <int Stride>
void GatherStrided(const float* source, sf_count_t count, float* target) {
    for (sf_count_t i = 0; i < count; ++i) {
        target[i] = source[i * Stride];
    }
}

// Copies one channel out of `count` interleaved frames. A stride known at compile time lets the compiler
// vectorise the common layouts.
void CopyChannel(const float* samples, int channels, int channel, sf_count_t count, float* target) {
    const float* source = samples + channel;
    switch (channels) {
    case 2:
        GatherStrided<2>(source, count, target);
        break;
    case 4:
        GatherStrided<4>(source, count, target);
        break;
    case 6:
        GatherStrided<6>(source, count, target);
        break;
    case 8:
        GatherStrided<8>(source, count, target);
        break;
    default:
        for (sf_count_t i = 0; i < count; ++i) {
            target[i] = source[i * channels];
        }
        break;
    }
}

// Every channel into its own vector; the vectors end up as long as what was read.
sf_count_t ReadChannels(SNDFILE* file, int channels, sf_count_t frames, std::vector<std::vector<float>>& out) {
    out.resize(static_cast<size_t>(channels));
    for (std::vector<float>& channel : out) {
        if (!TryResize(channel, frames)) {
            return 0;
        }
    }
    sf_count_t read = 0;
    if (channels == 1) {
        read = std::max<sf_count_t>(sf_readf_float(file, out[0].data(), frames), 0);
    } else {
        read = ReadInChunks(file, channels, frames, [&out, channels](const float* samples, sf_count_t count,
                                                                     sf_count_t at) {
            for (int c = 0; c < channels; ++c) {
                CopyChannel(samples, channels, c, count, out[static_cast<size_t>(c)].data() + at);
            }
        });
    }
    for (std::vector<float>& channel : out) {
        channel.resize(static_cast<size_t>(read));
    }
    return read;
}

// Channels 0 and 1 only (the rest of each frame is skipped).
sf_count_t ReadFirstTwo(SNDFILE* file, int channels, sf_count_t frames, std::vector<float>& left,
                        std::vector<float>& right) {
    if (!TryResize(left, frames) || !TryResize(right, frames)) {
        return 0;
    }
    const sf_count_t read = ReadInChunks(file, channels, frames, [&left, &right, channels](
                                                                     const float* samples, sf_count_t count,
                                                                     sf_count_t at) {
        CopyChannel(samples, channels, 0, count, left.data() + at);
        CopyChannel(samples, channels, 1, count, right.data() + at);
    });
    left.resize(static_cast<size_t>(read));
    right.resize(static_cast<size_t>(read));
    return read;
}

// The plain average of all channels (sum × 1 ÷ channels) per frame.
sf_count_t ReadAveraged(SNDFILE* file, int channels, sf_count_t frames, std::vector<float>& out) {
    if (!TryResize(out, frames)) {
        return 0;
    }
    sf_count_t read = 0;
    if (channels == 1) {
        read = std::max<sf_count_t>(sf_readf_float(file, out.data(), frames), 0);
    } else {
        const float scale = 1.0f / static_cast<float>(channels);
        read = ReadInChunks(file, channels, frames, [&out, channels, scale](const float* samples, sf_count_t count,
                                                                            sf_count_t at) {
            // Channel by channel over the chunk rather than frame by frame: the same additions in the same
            // order, in loops the compiler can vectorise.
            float* target = out.data() + at;
            if (channels == 2) {
                for (sf_count_t i = 0; i < count; ++i) {
                    target[i] = (samples[2 * i] + samples[2 * i + 1]) * scale;
                }
                return;
            }
            CopyChannel(samples, channels, 0, count, target);
            for (int c = 1; c < channels; ++c) {
                const float* source = samples + c;
                for (sf_count_t i = 0; i < count; ++i) {
                    target[i] += source[i * channels];
                }
            }
            for (sf_count_t i = 0; i < count; ++i) {
                target[i] *= scale;
            }
        });
    }
    out.resize(static_cast<size_t>(read));
    return read;
}

// trunc(frames × target ÷ rate), exactly.
sf_count_t TruncatedLength(sf_count_t frames, int32_t targetRate, int rate) {
    return frames * targetRate / rate;
}

// Linear resampling of one channel from `rate` to `targetRate`, new length truncated.
void ResampleChannelLinear(std::vector<float>& samples, sf_count_t newLength, int rate, int32_t targetRate) {
    if (samples.empty() || newLength < 1) {
        samples.clear();
        return;
    }
    ResampleLinear(ClampToInt32(newLength), static_cast<double>(rate) / static_cast<double>(targetRate), samples);
}

// What the readers with handles share once the file is open: check its frames and rate, take the region,
// seek. `onOpen` sees the file's facts before the region is checked (the stereo flag and channel count are
// reported even when the region is empty).
template <typename OnOpen>
SoundFile PrepareRegion(SoundFile file, const SF_INFO& info, float start, float duration, float headHandle,
                        float tailHandle, Region& region, OnOpen onOpen) {
    if (!file || !HasFrames(info)) {
        return nullptr;
    }
    onOpen(info);
    if (!RegionWithHandles(info, start, duration, headHandle, tailHandle, region) ||
        !SeekTo(file.get(), region.startFrame)) {
        return nullptr;
    }
    return file;
}

// Opens the file and prepares the region (see PrepareRegion).
template <typename OnOpen>
SoundFile OpenRegion(const std::string& path, float start, float duration, float headHandle, float tailHandle,
                     int32_t targetRate, SF_INFO& info, Region& region, OnOpen onOpen) {
    if (targetRate < 1) {
        return nullptr;
    }
    return PrepareRegion(SoundFile(OpenSoundFile(path, info)), info, start, duration, headHandle, tailHandle, region,
                         onOpen);
}

int32_t PreRollFrames(const Region& region, int rate, int32_t targetRate) {
    const double outputRate = rate != targetRate ? targetRate : rate;
    return ClampToInt32(FramesAt(region.leadSeconds, outputRate));
}

// Every channel of a prepared region; the file is closed once read, then the channels are resampled
// linearly. True when channel 0 is not empty.
bool ReadAllChannels(SoundFile file, const SF_INFO& info, const Region& region, int32_t targetRate,
                     std::vector<std::vector<float>>& channels, int32_t& preRoll) {
    const sf_count_t got = ReadChannels(file.get(), info.channels, region.frames, channels);
    file.reset();
    if (info.samplerate != targetRate) {
        const sf_count_t newLength = TruncatedLength(got, targetRate, info.samplerate);
        for (std::vector<float>& channel : channels) {
            ResampleChannelLinear(channel, newLength, info.samplerate, targetRate);
        }
    }
    preRoll = PreRollFrames(region, info.samplerate, targetRate);
    return !channels.empty() && !channels[0].empty();
}

}  // namespace

SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    if (path.empty()) {
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // libsndfile owns the descriptor from here on and closes it also when it cannot open the file.
    return sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
}

AudioFileInfo GetAudioFileInfo(const std::string& path) {
    // Filled once per path and never evicted. The lock covers only the map, never the file.
    static std::mutex mutex;
    static std::unordered_map<std::string, AudioFileInfo> cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = cache.find(path);
        if (found != cache.end()) {
            return found->second;
        }
    }
    AudioFileInfo facts;
    SF_INFO info;
    if (SoundFile file{OpenSoundFile(path, info)}) {
        facts.channels = info.channels;
        facts.durationSeconds =
            info.samplerate > 0 ? static_cast<float>(static_cast<double>(info.frames) / info.samplerate) : 0.0f;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return cache.emplace(path, facts).first->second;
}

int32_t BitsForSubtype(int16_t subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 32;
    case SF_FORMAT_DOUBLE:
        return 64;
    default:
        return 16;
    }
}

bool ReadSourceRegion(const std::string& path, float start, float duration, int32_t targetRate,
                      std::vector<std::vector<float>>& channels, std::vector<int32_t>& roles, uint8_t* ambisonic) {
    if (ambisonic != nullptr) {
        *ambisonic = 0;
    }
    if (targetRate < 1 || std::isnan(start)) {
        return false;
    }
    SF_INFO info;
    SoundFile file = OpenWithFrames(path, info);
    if (!file) {
        return false;
    }
    ChannelLayoutInfo layout;
    DetectChannelLayout(layout, file.get(), info.channels, GetChannelOrderFallback(),
                        GetFileChannelInterpretation(path));

    const bool ambisonicInput = ambisonic != nullptr && layout.ambisonic && info.channels == 4;
    const bool speakerInput = info.channels >= 3 && layout.knownLayout && !layout.ambisonic &&
                              layout.roles.size() == static_cast<size_t>(info.channels);
    if ((!ambisonicInput && !speakerInput) || layout.discrete || info.channels > 12) {
        return false;
    }

    const double rate = info.samplerate;
    sf_count_t startFrame = FramesAt(start, rate);
    if (startFrame >= info.frames) {
        // The file is shorter than the layer expects (it may have been cut since): reading from its
        // beginning would play the wrong audio. The caller renders silence and marks the layer missing.
        return false;
    }
    startFrame = std::max<sf_count_t>(startFrame, 0);
    if (!SeekTo(file.get(), startFrame)) {
        return false;
    }
    const sf_count_t frames =
        std::min({static_cast<sf_count_t>(info.samplerate) * static_cast<sf_count_t>(kMaxRegionSeconds),
                  info.frames - startFrame, FramesAt(duration, rate)});
    if (frames < 1) {
        return false;
    }
    std::vector<std::vector<float>> read;
    const sf_count_t got = ReadChannels(file.get(), info.channels, frames, read);
    file.reset();
    if (got < 1) {
        return false;
    }
    channels = std::move(read);

    if (ambisonicInput) {
        ConvertToAmbiX(layout, channels);
    }
    if (info.samplerate != targetRate) {
        // trunc(frames × target ÷ rate + 0.5), in integers.
        const sf_count_t newLength = (2 * got * targetRate + info.samplerate) / (2 * static_cast<sf_count_t>(info.samplerate));
        if (newLength > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        if (newLength >= 1) {
            const double step = rate / static_cast<double>(targetRate);
            for (std::vector<float>& channel : channels) {
                ResampleToLength(static_cast<int32_t>(newLength), step, channel);
            }
        }
    }
    if (ambisonicInput) {
        roles.clear();
        *ambisonic = 1;
    } else {
        roles = layout.roles;
    }
    return true;
}

bool ReadSourceRegionMono(const std::string& path, float start, float duration, float headHandle, float tailHandle,
                          int32_t targetRate, std::vector<float>& out, int32_t& preRoll) {
    SF_INFO info;
    Region region;
    SoundFile file = OpenRegion(path, start, duration, headHandle, tailHandle, targetRate, info, region,
                                [](const SF_INFO&) {});
    if (!file) {
        return false;
    }
    const sf_count_t got = ReadAveraged(file.get(), info.channels, region.frames, out);
    file.reset();
    if (got < 1) {
        out.clear();
        return false;
    }
    if (info.samplerate != targetRate) {
        ResampleChannelLinear(out, TruncatedLength(got, targetRate, info.samplerate), info.samplerate, targetRate);
    }
    preRoll = PreRollFrames(region, info.samplerate, targetRate);
    return !out.empty();
}

bool ReadSourceRegionStereo(const std::string& path, float start, float duration, float headHandle,
                            float tailHandle, int32_t targetRate, std::vector<float>& left, std::vector<float>& right,
                            int32_t& preRoll, uint8_t& stereo) {
    SF_INFO info;
    Region region;
    SoundFile file = OpenRegion(path, start, duration, headHandle, tailHandle, targetRate, info, region,
                                [&stereo](const SF_INFO& opened) { stereo = opened.channels >= 2 ? 1 : 0; });
    if (!file) {
        return false;
    }
    sf_count_t got = 0;
    if (info.channels >= 2) {
        got = ReadFirstTwo(file.get(), info.channels, region.frames, left, right);
    } else {
        got = ReadAveraged(file.get(), info.channels, region.frames, left);
        right.clear();
    }
    file.reset();
    if (info.samplerate != targetRate) {
        const sf_count_t newLength = TruncatedLength(got, targetRate, info.samplerate);
        ResampleChannelLinear(left, newLength, info.samplerate, targetRate);
        if (info.channels >= 2) {
            ResampleChannelLinear(right, newLength, info.samplerate, targetRate);
        }
    }
    preRoll = PreRollFrames(region, info.samplerate, targetRate);
    return !left.empty();
}

bool ReadSourceRegionAllChannels(const std::string& path, float start, float duration, float headHandle,
                                 float tailHandle, int32_t targetRate, std::vector<std::vector<float>>& channels,
                                 int32_t& preRoll, int32_t& channelCount) {
    SF_INFO info;
    Region region;
    SoundFile file =
        OpenRegion(path, start, duration, headHandle, tailHandle, targetRate, info, region,
                   [&channelCount](const SF_INFO& opened) { channelCount = opened.channels; });
    return file && ReadAllChannels(std::move(file), info, region, targetRate, channels, preRoll);
}

namespace {

// The layer's file opened once for export, with the layout the export uses (detected also when the file
// does not open); `channels` receives the channel count (0 when it does not open).
SoundFile OpenForExport(const std::string& path, int32_t channelOrder, ChannelLayoutInfo& layout, SF_INFO& info,
                        int32_t& channels) {
    SoundFile file(OpenSoundFile(path, info));
    channels = file && info.channels >= 1 ? info.channels : 0;
    DetectChannelLayout(layout, file.get(), channels, channelOrder, GetFileChannelInterpretation(path));
    return file;
}

// Every channel of the region of the file OpenForExport opened, at `targetRate`.
bool ReadExportRegion(SoundFile file, const SF_INFO& info, float start, float duration, int32_t targetRate,
                      std::vector<std::vector<float>>& channels) {
    if (targetRate < 1) {
        return false;
    }
    Region region;
    int32_t preRoll = 0;
    file = PrepareRegion(std::move(file), info, start, duration, 0.0f, 0.0f, region, [](const SF_INFO&) {});
    return file && ReadAllChannels(std::move(file), info, region, targetRate, channels, preRoll);
}

}  // namespace

bool LoadLayerSourceForExport(const LayerResult& layer, int32_t targetRate, int32_t channelOrder,
                              std::vector<std::vector<float>>& channels, ChannelLayoutInfo& layout) {
    SF_INFO info;
    int32_t fileChannels = 0;
    SoundFile file = OpenForExport(layer.filepath, channelOrder, layout, info, fileChannels);
    const bool firstOrderAmbisonic = layout.ambisonic && fileChannels == 4;
    if (!firstOrderAmbisonic && !(fileChannels >= 1 && layout.knownLayout)) {
        return false;
    }
    if (!ReadExportRegion(std::move(file), info, layer.sourceOffset, layer.sourceDuration, targetRate, channels)) {
        return false;
    }
    if (firstOrderAmbisonic) {
        ConvertToAmbiX(layout, channels);
    } else if (layout.roles.size() != channels.size()) {
        DetectChannelLayout(layout, nullptr, static_cast<int32_t>(channels.size()), channelOrder,
                            GetFileChannelInterpretation(layer.filepath));
    }
    return true;
}

bool LoadLayerRegionForExport(const LayerResult& layer, const RenderBlock& block, int32_t targetRate,
                              int32_t channelOrder, std::vector<std::vector<float>>& channels,
                              ChannelLayoutInfo& layout) {
    SF_INFO info;
    int32_t fileChannels = 0;
    SoundFile file = OpenForExport(layer.filepath, channelOrder, layout, info, fileChannels);
    if (fileChannels < 1 || !layout.knownLayout) {
        return false;
    }
    std::vector<std::vector<float>> source;
    if (!ReadExportRegion(std::move(file), info, 0.0f, 999999.0f, targetRate, source)) {
        return false;
    }
    const sf_count_t length = FramesAt(layer.duration, targetRate);
    if (length < 1) {
        return false;
    }
    channels.assign(source.size(), {});
    for (std::vector<float>& channel : channels) {
        if (!TryResize(channel, length)) {
            return false;
        }
    }
    const int32_t count = std::clamp(block.segmentCount, 0, static_cast<int32_t>(block.segments.size()));
    int64_t position = 0;
    for (int32_t k = 0; k < count; ++k) {
        const int64_t sourceStart = block.segments[static_cast<size_t>(k)][0];
        const int64_t segmentLength = block.segments[static_cast<size_t>(k)][1];
        const int64_t crossfade = block.segments[static_cast<size_t>(k)][2];
        for (size_t c = 0; c < channels.size(); ++c) {
            const std::vector<float>& from = source[c];
            std::vector<float>& to = channels[c];
            for (int64_t j = 0; j < segmentLength; ++j) {
                const int64_t target = position - crossfade + j;
                const int64_t sourceFrame = sourceStart + j;
                if (target < 0 || target >= length || sourceFrame < 0 ||
                    sourceFrame >= static_cast<int64_t>(from.size())) {
                    continue;
                }
                const float sample = from[static_cast<size_t>(sourceFrame)];
                float& out = to[static_cast<size_t>(target)];
                if (j < crossfade) {
                    // Equal power over what the previous piece wrote.
                    const float angle = (static_cast<float>(j) / static_cast<float>(crossfade)) * 1.5707964f;
                    out = std::sin(angle) * sample + std::cos(angle) * out;
                } else {
                    out = sample;
                }
            }
        }
        position += segmentLength - crossfade;
    }
    if (layout.roles.size() != channels.size()) {
        DetectChannelLayout(layout, nullptr, static_cast<int32_t>(channels.size()), channelOrder,
                            GetFileChannelInterpretation(layer.filepath));
    }
    return true;
}

void ReadFileChannelLayout(ChannelLayoutInfo& layout, const std::string& path) {
    SF_INFO info;
    SoundFile file(OpenSoundFile(path, info));
    const int32_t channels = file && info.channels >= 1 ? info.channels : 1;
    DetectChannelLayout(layout, file.get(), channels, GetChannelOrderFallback(), InterpretAuto);
}
