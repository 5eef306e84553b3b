#pragma once
// Sound files the reader and layout tests write for themselves with libsndfile in a temporary folder.
// Every sample is a function of (frame, channel), so a test derives what a reader must deliver from the
// same function. Files made by outside tools (ffmpeg, sox) go through RunCommand.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/CommandOutput.h"
#include "tests/support/TempDir.h"

namespace sound_fixtures {

using SampleFunction = std::function<float(int64_t frame, int channel)>;

struct SoundSpec {
    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    int rate = 48000;
    int channels = 1;
    int64_t frames = 0;
    std::vector<int> channelMap;  // written with SFC_SET_CHANNEL_MAP_INFO when not empty
};

// Runs `command` in the shell (the fixtures make some files with ffmpeg or sox) and returns what it printed
// to stdout and stderr; empty when it could not be started.
inline std::string RunCommand(const std::string& command) { return CommandOutput(command + " 2>&1"); }

// Writes the file; false (with a test failure) when libsndfile refuses any step.
inline bool WriteSound(const std::string& path, const SoundSpec& spec, const SampleFunction& sample) {
    SF_INFO info = {};
    info.samplerate = spec.rate;
    info.channels = spec.channels;
    info.format = spec.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot write " << path << ": " << sf_strerror(nullptr);
        return false;
    }
    // 16-bit fixtures hold exact values k / 32768: written unnormalised as k, read back normalised.
    const bool pcm16 = (spec.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    const float writeScale = pcm16 ? 32768.0f : 1.0f;
    if (pcm16) {
        sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    }
    bool ok = true;
    if (!spec.channelMap.empty()) {
        std::vector<int> map = spec.channelMap;
        if (sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) !=
            SF_TRUE) {
            ADD_FAILURE() << "libsndfile takes no channel map for " << path;
            ok = false;
        }
    }
    constexpr int64_t kBlock = 8192;
    std::vector<float> block(static_cast<size_t>(kBlock * spec.channels));
    for (int64_t first = 0; ok && first < spec.frames; first += kBlock) {
        const int64_t count = std::min(kBlock, spec.frames - first);
        for (int64_t i = 0; i < count; ++i) {
            for (int c = 0; c < spec.channels; ++c) {
                block[static_cast<size_t>(i * spec.channels + c)] = sample(first + i, c) * writeScale;
            }
        }
        ok = sf_writef_float(file, block.data(), count) == count;
    }
    sf_close(file);
    EXPECT_TRUE(ok) << path;
    return ok;
}

// A long 16-bit WAV that is silent (a hole in the file, so it costs no disk) except around the marked
// frames, where sample(frame, channel) is written (values k / 32768). libsndfile leaves the gaps unwritten when it seeks
// forward in write mode.
inline bool WriteSparseSound(const std::string& path, int rate, int channels, int64_t frames,
                             std::vector<int64_t> marks, int64_t radius, const SampleFunction& sample) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);  // values k / 32768 are written as k
    std::sort(marks.begin(), marks.end());
    bool ok = true;
    std::vector<float> frame(static_cast<size_t>(channels));
    int64_t written = 0;  // frames the file holds so far
    auto writeAt = [&](int64_t at) {
        if (at < written) {
            return;
        }
        ok = ok && sf_seek(file, at, SEEK_SET) == at;
        for (int c = 0; c < channels; ++c) {
            frame[static_cast<size_t>(c)] = sample(at, c) * 32768.0f;
        }
        ok = ok && sf_writef_float(file, frame.data(), 1) == 1;
        written = at + 1;
    };
    for (int64_t mark : marks) {
        for (int64_t at = std::max<int64_t>(mark - radius, 0); at <= mark + radius && at < frames; ++at) {
            writeAt(at);
        }
    }
    writeAt(frames - 1);
    sf_close(file);
    EXPECT_TRUE(ok) << path;
    return ok;
}

// The dwChannelMask of a WAVE_FORMAT_EXTENSIBLE file's "fmt " chunk; 0 when there is none.
inline uint32_t WaveChannelMask(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return 0;
    }
    unsigned char header[12];
    uint32_t mask = 0;
    if (std::fread(header, 1, 12, file) == 12) {
        unsigned char chunk[8];
        while (std::fread(chunk, 1, 8, file) == 8) {
            const uint32_t size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<uint32_t>(chunk[7]) << 24);
            if (std::string(reinterpret_cast<char*>(chunk), 4) == "fmt ") {
                std::vector<unsigned char> fmt(size);
                if (size >= 24 && std::fread(fmt.data(), 1, size, file) == size) {
                    const unsigned tag = fmt[0] | (fmt[1] << 8);
                    if (tag == 0xFFFE) {
                        mask = fmt[20] | (fmt[21] << 8) | (fmt[22] << 16) | (static_cast<uint32_t>(fmt[23]) << 24);
                    }
                }
                break;
            }
            std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR);
        }
    }
    std::fclose(file);
    return mask;
}

// Rewrites the total frame count in a FLAC file's STREAMINFO block (36 bits from the low nibble of byte 21),
// so that the header claims `frames` whatever the file holds. False when the file is not a FLAC file that
// starts with its STREAMINFO block.
inline bool SetFlacTotalFrames(const std::string& path, uint64_t frames) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr) {
        return false;
    }
    unsigned char header[26];
    bool ok = std::fread(header, 1, sizeof header, file) == sizeof header &&
              std::string(reinterpret_cast<char*>(header), 4) == "fLaC" && (header[4] & 0x7F) == 0;
    if (ok) {
        header[21] = static_cast<unsigned char>((header[21] & 0xF0) | ((frames >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i) {
            header[22 + i] = static_cast<unsigned char>(frames >> (24 - 8 * i));
        }
        ok = std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(header, 1, sizeof header, file) == sizeof header;
    }
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

}  // namespace sound_fixtures
