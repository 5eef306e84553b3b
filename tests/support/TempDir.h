#pragma once
// A private folder for one test under the system's temporary folder, removed with everything in it when
// the test ends (also what a test made read-only or unreadable).

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

class TempDir {
public:
    TempDir() {
        std::error_code ec;
        std::filesystem::path root = std::filesystem::temp_directory_path(ec);
        if (ec) root = "/tmp";
        std::string pattern = (root / "qv-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            // Canonical, so paths built here compare equal to the paths the program resolves.
            const std::filesystem::path canonical = std::filesystem::canonical(pattern, ec);
            path_ = ec ? pattern : canonical.string();
        }
        EXPECT_FALSE(path_.empty()) << "no temporary folder could be made from " << pattern;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::vector<std::string> folders = {path_};
        while (!folders.empty()) {
            const std::string folder = folders.back();
            folders.pop_back();
            chmod(folder.c_str(), 0700);
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
                if (entry.is_directory(ec) && !entry.is_symlink(ec)) folders.push_back(entry.path().string());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    operator const std::string&() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes a file below the folder (creating its parent folders) and returns its path.
    std::string Write(const std::string& relative, const std::string& contents, bool executable = false) const {
        const std::string file = *this / relative;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << contents;
        if (executable) chmod(file.c_str(), 0755);
        return file;
    }

private:
    std::string path_;
};
