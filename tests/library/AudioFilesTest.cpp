// Which files count as sound files by content, and what testing one does to the caller's descriptor.

#include "library/AudioFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace {

// The descriptors this process has open right now.
int OpenDescriptorCount() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count - 1;  // the folder's own descriptor
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string WavBytes(const std::string& folder) {
    const std::string path = folder + "/source.wav";
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) return {};
    std::vector<short> samples(300, 1234);
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libsndfile closes a descriptor it cannot read a sound from, even when told to leave it open. The
// caller's descriptor must survive every outcome, at its start, and nothing may stay open behind it.
TEST(AudioFilesTest, SoundFileOpensLeavesTheCallersDescriptorOpenAndNothingElse) {
    TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string wav = WavBytes(temp);
    ASSERT_GT(wav.size(), 44u);
    const struct {
        const char* name;
        std::string bytes;
        bool sound;
    } cases[] = {
        {"empty.wav", "", false},
        {"notes.wav", "these are notes, not samples\n", false},
        {"header-only.wav", wav.substr(0, 12), false},
        {"zeros.aiff", std::string(4096, '\0'), false},
        {"real.wav", wav, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / c.name;
        WriteBytes(path, c.bytes);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const off_t start = c.bytes.size() > 5 ? 5 : 0;  // wherever the caller left it
        ASSERT_EQ(lseek(fd, start, SEEK_SET), start);
        const int before = OpenDescriptorCount();
        EXPECT_EQ(SoundFileOpens(fd), c.sound);
        EXPECT_EQ(OpenDescriptorCount(), before) << "a descriptor was closed or left open";
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's descriptor was closed";
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the offset is back at the start";
        // Still the same file: reading it gives its bytes.
        std::string read(c.bytes.size() + 1, '\0');
        EXPECT_EQ(::read(fd, read.data(), read.size()), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(close(fd), 0);
    }
    EXPECT_FALSE(SoundFileOpens(-1));
}

}  // namespace
