#pragma once
// Shared by the project file tests: a private temporary folder, small real sound files, file helpers and
// a parser for the texts the writer produces.

#include <sndfile.h>
#include <stdlib.h>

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

namespace pfile_test {

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-pfile-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            // Canonical, so paths built here compare equal to what the reader resolves.
            path_ = std::filesystem::canonical(pattern).string();
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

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
