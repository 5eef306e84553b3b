/*
 * Runs small command-line programs through RunProcess and StartProcess and checks the results.
 * RunProcess returns once the program has ended, with a started flag, exit code and captured
 * output. StartProcess only tells whether the program started, so its effect is looked for
 * afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TempDir.h"

TEST(RunProcess, PassesTheArgumentsUnchangedAndCapturesStdout) {
    // Shell metacharacters reach the program as plain text: there is no shell in between.
    const std::vector<std::string> args = {"printf", "%s|", "a b", "$(id)", "; rm -rf x", "'q'"};
    const ProcessOutput out = RunProcess(args);
    EXPECT_TRUE(out.started);
    EXPECT_EQ(out.exitCode, 0);
    // printf repeats its format for each argument left, so every bar marks where one argument
    // ended.
    EXPECT_EQ(out.standardOutput, "a b|$(id)|; rm -rf x|'q'|");
}

TEST(RunProcess, ReportsTheExitCode) {
    EXPECT_EQ(RunProcess({"false"}).exitCode, 1);
    EXPECT_EQ(RunProcess({"true"}).exitCode, 0);
}

TEST(RunProcess, AMissingProgramDoesNotStart) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"qv-no-such-program-anywhere"},
                                                  std::vector<std::string>{}, std::vector<std::string>{""}}) {
        const ProcessOutput out = RunProcess(args);
        EXPECT_FALSE(out.started);
        EXPECT_EQ(out.exitCode, -1);
        EXPECT_TRUE(out.standardOutput.empty());
    }
}

TEST(RunProcess, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
    // A megabyte is more than a pipe normally holds, so exit code 0 needs the surplus to be read
    // and thrown away.
    const ProcessOutput out = RunProcess({"head", "-c", "1000000", "/dev/zero"}, 1000);
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.standardOutput.size(), 1000u);
}

TEST(RunProcess, ChildReadsNothingFromOurStdin) {
    const ProcessOutput out = RunProcess({"cat"});
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.standardOutput, "");
}

TEST(StartProcess, StartsWithoutWaiting) {
    TempDir folder;
    const std::string marker = folder / "made";
    EXPECT_TRUE(StartProcess({"touch", marker}));
    EXPECT_FALSE(StartProcess({"qv-no-such-program-anywhere"}));
    // Polls for up to 200 x 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(marker));
}
