/*
 * Writes a sine at half of full scale to a 48 kHz WAV, creating missing parent folders first; the
 * default 4096 frames last about 85 ms.
 */
#pragma once
// Short mono 16-bit tone files for the library tests; `hz` makes files differ in content.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline void WriteTone(const std::string& path, double hz, int64_t frames = 4096) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT_NE returns from this helper alone, so after a failed open the calling test carries on
    // without the file.
    ASSERT_NE(file, nullptr) << path;
    std::vector<float> samples(static_cast<size_t>(frames));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
    }
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
}
