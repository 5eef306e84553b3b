// A read error is never the end of a file: every sound-file reader, on a file whose reads fail with EIO
// part-way (a failing disk), fails with the cause instead of delivering what came before the error as the
// whole file; and reads that come a few bytes at a time without an error still deliver every sample.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundFileReader.h"
#include "model/LayerResult.h"
#include "support/ReadFaults.h"
#include "tests/audio/SoundFixtures.h"

namespace {

using Channels = std::vector<std::vector<float>>;

constexpr int kRate = 48000;
constexpr int kChannels = 3;
constexpr int64_t kFrames = 48000;  // one second
constexpr int64_t kDataBytes = kFrames * kChannels * 2;

// A different 16-bit value on every frame and channel, so a sample from the wrong place is seen.
float Pattern(int64_t n, int c) { return static_cast<float>((n * 7 + c * 3001) % 30011 - 15005) / 32768.0f; }

std::string WriteFile(const TempDir& dir, const std::string& name) {
    sound_fixtures::SoundSpec spec;
    spec.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    spec.rate = kRate;
    spec.channels = kChannels;
    spec.frames = kFrames;
    const std::string path = dir / name;
    return sound_fixtures::WriteSound(path, spec, Pattern) ? path : std::string();
}

int64_t FileBytes(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

// One reader of the whole file; `samples` receives what it delivered, channel after channel, and `status`
// the reader's status (GetDecodedAudio keeps none: "-").
struct ReaderCall {
    const char* name;
    std::function<bool(const std::string& path, std::vector<float>& samples)> read;
};

void Append(std::vector<float>& samples, const Channels& channels) {
    for (const std::vector<float>& channel : channels) samples.insert(samples.end(), channel.begin(), channel.end());
}

const float kWhole = static_cast<float>(kFrames) / kRate;

std::vector<ReaderCall> EveryReader() {
    return {
        {"ReadSourceRegion",
         [](const std::string& path, std::vector<float>& samples) {
             Channels channels;
             std::vector<int32_t> roles;
             const bool ok = ReadSourceRegion(path, 0.0f, kWhole, kRate, channels, roles, nullptr);
             Append(samples, channels);
             return ok;
         }},
        {"ReadSourceRegionMono",
         [](const std::string& path, std::vector<float>& samples) {
             int32_t preRoll = 0;
             return ReadSourceRegionMono(path, 0.0f, kWhole, 0.0f, 0.0f, kRate, samples, preRoll);
         }},
        {"ReadSourceRegionStereo",
         [](const std::string& path, std::vector<float>& samples) {
             std::vector<float> left, right;
             int32_t preRoll = 0;
             uint8_t stereo = 0;
             const bool ok = ReadSourceRegionStereo(path, 0.0f, kWhole, 0.0f, 0.0f, kRate, left, right, preRoll, stereo);
             Append(samples, {left, right});
             return ok;
         }},
        {"ReadSourceRegionAllChannels",
         [](const std::string& path, std::vector<float>& samples) {
             Channels channels;
             int32_t preRoll = 0, count = 0;
             const bool ok = ReadSourceRegionAllChannels(path, 0.0f, kWhole, 0.0f, 0.0f, kRate, channels, preRoll, count);
             Append(samples, channels);
             return ok;
         }},
        {"LoadLayerSourceForExport",
         [](const std::string& path, std::vector<float>& samples) {
             LayerResult layer;
             layer.filepath = path;
             layer.sourceDuration = kWhole;
             Channels channels;
             ChannelLayoutInfo layout;
             const bool ok = LoadLayerSourceForExport(layer, kRate, 0, channels, layout);
             Append(samples, channels);
             return ok;
         }},
        {"LoadLayerRegionForExport",
         [](const std::string& path, std::vector<float>& samples) {
             LayerResult layer;
             layer.filepath = path;
             layer.duration = kWhole;
             RenderBlock block;
             block.segments.push_back({0, static_cast<int32_t>(kFrames), 0});
             block.segmentCount = 1;
             Channels channels;
             ChannelLayoutInfo layout;
             const bool ok = LoadLayerRegionForExport(layer, block, kRate, 0, channels, layout);
             Append(samples, channels);
             return ok;
         }},
        {"GetDecodedAudio",
         [](const std::string& path, std::vector<float>& samples) {
             std::vector<float> left, right;
             int32_t rate = 0;
             uint8_t stereo = 0;
             const bool ok = GetDecodedAudio(path, 0.0f, kWhole, kRate, true, left, right, rate, stereo);
             Append(samples, {left, right});
             return ok;
         }},
    };
}

bool KeepsStatus(const ReaderCall& call) { return std::string(call.name) != "GetDecodedAudio"; }

// Where the disk fails: in the header, or part-way through the samples (a few bytes in, near the middle,
// on the very last byte).
struct FaultCase {
    const char* name;
    std::function<int64_t(int64_t fileBytes)> failAt;
    const char* status;
};

TEST(SoundFileReadErrors, EveryReaderFailsWithTheCauseWhereverTheDiskFails) {
    const std::vector<FaultCase> faults = {
        {"in the header", [](int64_t) { return int64_t{20}; }, "Sound file could not be opened: Input/output error"},
        {"just past the header", [](int64_t bytes) { return bytes - kDataBytes + 6; },
         "Sound file could not be read: Input/output error"},
        {"near the middle", [](int64_t bytes) { return bytes - kDataBytes / 2 - 1; },
         "Sound file could not be read: Input/output error"},
        {"on the last byte", [](int64_t bytes) { return bytes - 1; }, "Sound file could not be read: Input/output error"},
    };
    TempDir dir;
    int file = 0;
    for (const FaultCase& fault : faults) {
        for (const ReaderCall& call : EveryReader()) {
            // A file of its own for every call: the decoded-audio cache must not answer from an earlier read.
            const std::string path = WriteFile(dir, "take" + std::to_string(file++) + ".wav");
            ASSERT_FALSE(path.empty());
            ReadFaultScope scope;
            FailReadsAt(path, fault.failAt(FileBytes(path)));
            std::vector<float> samples;
            EXPECT_FALSE(call.read(path, samples)) << call.name << ", disk failing " << fault.name;
            if (KeepsStatus(call)) {
                EXPECT_EQ(SoundFileReadStatus(), fault.status) << call.name << ", " << fault.name;
            }
            EXPECT_GT(FailedReadCount(), 0) << call.name << ", " << fault.name;
            EXPECT_EQ(SoundFileReadFailure(path), "Input/output error") << call.name << ", " << fault.name;
        }
    }
}

TEST(SoundFileReadErrors, ReadsThatComeAFewBytesAtATimeDeliverEverySample) {
    TempDir dir;
    int file = 0;
    for (const size_t bytes : {size_t{3}, size_t{7}, size_t{4096 + 3}}) {
        for (const ReaderCall& call : EveryReader()) {
            const std::string plain = WriteFile(dir, "plain" + std::to_string(file) + ".wav");
            const std::string chopped = WriteFile(dir, "chopped" + std::to_string(file++) + ".wav");
            ASSERT_FALSE(plain.empty());
            ASSERT_FALSE(chopped.empty());
            std::vector<float> expected, got;
            ASSERT_TRUE(call.read(plain, expected)) << call.name;
            ReadFaultScope scope;
            ChopReads(chopped, bytes);
            EXPECT_TRUE(call.read(chopped, got)) << call.name << ", " << bytes << " bytes a read";
            if (KeepsStatus(call)) {
                EXPECT_EQ(SoundFileReadStatus(), "") << call.name;
            }
            ASSERT_EQ(got.size(), expected.size()) << call.name << ", " << bytes << " bytes a read";
            EXPECT_EQ(got, expected) << call.name << ", " << bytes << " bytes a read";
            EXPECT_EQ(SoundFileReadFailure(chopped), "") << call.name;
        }
    }
}

// The handle itself: libsndfile sees a short read and stops, and the handle says why.
TEST(SoundFileReadErrors, AHandleKeepsTheErrorOfItsFailedRead) {
    TempDir dir;
    const std::string failing = WriteFile(dir, "failing.wav");
    const std::string healthy = WriteFile(dir, "healthy.wav");
    ASSERT_FALSE(failing.empty());
    ASSERT_FALSE(healthy.empty());
    ReadFaultScope scope;
    FailReadsAt(failing, FileBytes(failing) - kDataBytes / 4, EIO);
    for (const auto& [path, error] : {std::pair{failing, EIO}, std::pair{healthy, 0}}) {
        SF_INFO info;
        SNDFILE* file = OpenSoundFile(path, info);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(info.frames, kFrames);
        std::vector<float> samples(static_cast<size_t>(kFrames * kChannels));
        const sf_count_t got = sf_readf_float(file, samples.data(), kFrames);
        EXPECT_EQ(SoundFileReadError(file), error) << path;
        if (error != 0) {
            EXPECT_LT(got, kFrames * 3 / 4 + 1) << "what came before the error is all there is";
            // Nothing is read after the error, so nothing further can come from past it.
            EXPECT_EQ(sf_readf_float(file, samples.data(), kFrames), 0);
        } else {
            EXPECT_EQ(got, kFrames);
        }
        CloseSoundFile(file);
    }
    // A file that does not exist is no read failure: an export says it has no sound file.
    SF_INFO info;
    EXPECT_EQ(OpenSoundFile(dir / "missing.wav", info), nullptr);
    EXPECT_EQ(SoundFileOpenError(), ENOENT);
    EXPECT_EQ(SoundFileReadFailure(dir / "missing.wav"), "");
}

}  // namespace
