#pragma once
// Shared by the project file tests: small real sound files, file helpers and a parser for the texts the
// writer produces.

#include <sndfile.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace pfile_test {

inline void MakeFolders(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

// A short 16-bit mono WAV whose content depends on `seed`, so every file hashes differently.
inline void WriteWav(const std::string& path, int seed, int frames = 480) {
    MakeFolders(std::filesystem::path(path).parent_path().string());
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<size_t>(frames + seed));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>((seed + 1) * i)));
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// A seed no other call in this process returns (and none of the small fixed seeds tests use): a file
// written with it hashes differently from every file written before, also by an earlier repetition of
// the same test, so the process-wide file identities never take one for another.
inline int UniqueSeed() {
    static std::atomic<int> next{1000};
    return next.fetch_add(1);
}

inline void WriteText(const std::string& path, const std::string& text) {
    MakeFolders(std::filesystem::path(path).parent_path().string());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both paths name files with the same bytes (a collected copy and its original).
inline bool SameContent(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    const std::string first = ReadText(a);
    return !first.empty() && first == ReadText(b);
}

// What a float written with printf's format reads back as.
inline float Printed(float value, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), format, static_cast<double>(value));
    return static_cast<float>(std::strtod(buffer, nullptr));  // as the reader narrows a parsed double
}

}  // namespace pfile_test
