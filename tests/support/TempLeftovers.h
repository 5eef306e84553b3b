#pragma once
// Temporary files as writers leave them beside their targets: those of a writer that was killed (its
// process is gone), one of a writer that still runs (this process), and a link and a folder that carry a
// killed writer's temporary name. A sweep must take the first kind only.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model/AppFolders.h"

namespace leftovers_test {

// A child that has exited and been reaped: no process holds its pid.
inline pid_t ExitedPid() {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// The temporaries of one target, made when constructed. The killed writer's thread id is its pid (a
// single-threaded writer, or the main thread).
class TempLeftovers {
public:
    TempLeftovers(const std::string& target, pid_t gone) {
        const std::string killed = target + ".tmp." + std::to_string(gone) + "." + std::to_string(gone);
        abandoned_ = killed;
        retried_ = killed + ".2";  // a second attempt of the same writer
        live_ = AtomicTempPath(target, 9);
        link_ = killed + ".5";
        folder_ = killed + ".6";
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        for (const std::string* path : {&abandoned_, &retried_, &live_}) {
            std::ofstream(*path, std::ios::binary) << "half written";
        }
        std::filesystem::create_directory(folder_);
        std::filesystem::create_symlink(live_, link_);
    }
    ~TempLeftovers() {
        std::error_code ignored;
        std::filesystem::remove(live_, ignored);
    }
    TempLeftovers(const TempLeftovers&) = delete;
    TempLeftovers& operator=(const TempLeftovers&) = delete;

    // The killed writer's temporaries are gone; the live writer's, the link and the folder stay.
    void ExpectSwept() const {
        EXPECT_FALSE(Exists(abandoned_)) << abandoned_;
        EXPECT_FALSE(Exists(retried_)) << retried_;
        ExpectKeptOnes();
    }
    // Nothing was removed.
    void ExpectAllThere() const {
        EXPECT_TRUE(Exists(abandoned_)) << abandoned_;
        EXPECT_TRUE(Exists(retried_)) << retried_;
        ExpectKeptOnes();
    }

private:
    static bool Exists(const std::string& path) {
        std::error_code ignored;
        return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
    }
    void ExpectKeptOnes() const {
        EXPECT_TRUE(std::filesystem::is_regular_file(live_)) << live_;
        EXPECT_TRUE(std::filesystem::is_symlink(link_)) << link_;
        EXPECT_TRUE(std::filesystem::is_directory(folder_)) << folder_;
    }

    std::string abandoned_;
    std::string retried_;
    std::string live_;
    std::string link_;
    std::string folder_;
};

}  // namespace leftovers_test
