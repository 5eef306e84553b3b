#include "fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Stops the process as a crash, saying why where the sanitizers report (standard error is closed while
// scripts/fuzz runs a target).
[[noreturn]] void Abandon(const std::string& path) {
    const std::string message = "fuzz support: " + path + ": " + std::strerror(errno);
    __sanitizer_report_error_summary(message.c_str());
    std::abort();
}

std::string MakeFolder() {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::temp_directory_path(ec);
    if (ec) root = "/tmp";
    std::string pattern = (root / "qv-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Abandon(pattern);
    const std::filesystem::path canonical = std::filesystem::canonical(pattern, ec);
    std::string folder = ec ? pattern : canonical.string();
    // The program's own files (preferences, documents, backups) land here, never in the user's home.
    std::filesystem::create_directories(folder + "/home/.config", ec);
    setenv("HOME", (folder + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder + "/home/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder + "/home/.cache").c_str(), 1);
    return folder;
}

}  // namespace

const std::string& FuzzFolder() {
    // Never destroyed: the exit handler below runs after the destructors of function-local statics.
    static const std::string* folder = [] {
        const std::string* made = new std::string(MakeFolder());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(FuzzFolder(), ignored);
        });
        return made;
    }();
    return *folder;
}

std::string WriteFuzzInput(const char* name, const uint8_t* data, size_t size) {
    std::string path = FuzzFolder() + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t written = 0;
    while (fd >= 0 && written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (fd < 0 || written != size || close(fd) != 0) Abandon(path);
    return path;
}
