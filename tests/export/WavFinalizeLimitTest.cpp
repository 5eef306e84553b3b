// The channel-mask rewrite under a real address-space limit: a file of 861 bytes whose "fmt " chunk claims
// 4 GiB is refused without allocating what the header claims. AddressSanitizer reserves terabytes of shadow
// memory, so no such limit can be set in the sanitized build: scripts/test runs this case in the build
// without sanitizers (its g++ build runs every display-free suite), and the sanitized export suite skips it.

#include "export/BroadcastWav.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "support/ProcessLimits.h"
#include "support/TempDir.h"

namespace {

std::vector<char> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How the call ended in the child.
enum ChildEnd { kReturnedFalse = 10, kReturnedTrue = 11, kOutOfMemory = 12 };

}  // namespace

TEST(FinalizeWavExtensibleLimit, AFmtChunkClaimingFourGigabytesUnderAnAddressSpaceLimitIsRefused)
{
    if (kAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory, so no address-space limit can be set; "
                        "FinalizeWavExtensible.ChunksThatClaimMoreThanTheFileHoldsFail checks the same file";
    }
    TempDir dir;
    std::vector<char> bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                               'f', 'm', 't', ' ', '\xFF', '\xFF', '\xFF', '\xFF'};
    bytes.resize(861, '\x22');
    const std::string path = dir / "claims.wav";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 256 MB more than the process has mapped: far less than the 4 GiB the chunk claims.
        rlimit limit = {};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(StatusKilobytes("VmSize") + 256 * 1024) * 1024;
        setrlimit(RLIMIT_AS, &limit);
        int end = kOutOfMemory;
        try {
            end = FinalizeWavExtensible(path, 63) ? kReturnedTrue : kReturnedFalse;
        } catch (const std::bad_alloc&) {
            end = kOutOfMemory;
        }
        _exit(end);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kReturnedFalse);
    EXPECT_EQ(ReadAll(path), bytes);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}
