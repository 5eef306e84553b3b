#include "library/AudioFiles.h"

#include <array>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

namespace {

constexpr std::array<std::string_view, 13> kAudioExtensions = {
    ".wav", ".aif", ".aiff", ".caf", ".w64", ".rf64", ".au", ".snd", ".raw", ".sd2", ".paf", ".iff", ".svx"};

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool IsAudioFileExtension(std::string_view extension) {
    for (std::string_view known : kAudioExtensions) {
        if (known.size() != extension.size()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < known.size() && same; ++i) {
            same = LowerAscii(extension[i]) == known[i];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

std::string_view FileNameExtension(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") {
        return {};
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return name.substr(dot);
}

bool SoundFileOpens(int fd) {
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    // libsndfile closes the descriptor it is given when it cannot read a sound from it, even when told to
    // leave it open (1.2.0), and the caller would then close the same number again. So it is handed a
    // duplicate for good: libsndfile closes that on failure, sf_close on success.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return false;
    }
    SF_INFO info = {};
    SNDFILE* file = sf_open_fd(own, SFM_READ, &info, SF_TRUE);
    const bool opens = file != nullptr && info.channels > 0 && info.samplerate > 0;
    if (file != nullptr) {
        sf_close(file);
    }
    return lseek(fd, 0, SEEK_SET) == 0 && opens;
}
