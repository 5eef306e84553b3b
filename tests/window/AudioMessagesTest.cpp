#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "window/ProgramRunner.h"

namespace {

// Reads the child's output until `marker` appears or the output ends; returns all of it.
std::string ReadUntil(int fd, const std::string& marker) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while (text.find(marker) == std::string::npos && (n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Without a sound card ALSA reports eight lines of its own on the terminal before the program says it
// runs without sound. The program's log gets one line from ALSA instead: its first message, which names
// the cause, with the count of the rest. The machine's hardware does not matter here: no sound server is
// reachable and ALSA is pointed at a card that does not exist.
TEST(AudioMessages, AlsaFailureIsOneLineOfTheLogBeforeOurOwn) {
    ChildProcess child = StartProgram({}, {"PULSE_SERVER=unix:/nonexistent/pulse", "ALSA_CARD=QvNoSuchCard",
                                           "JACK_NO_START_SERVER=1", "JACK_DEFAULT_SERVER=qv-no-such-server"});
    ASSERT_GT(child.pid, 0);
    std::string err = ReadUntil(child.stderrFd, "running without sound");
    kill(child.pid, SIGTERM);
    const int status = WaitForExit(child.pid, 30);
    close(child.stdoutFd);
    err += ReadAll(child.stderrFd);
    ASSERT_NE(status, -1) << err;

    int alsaLines = 0;
    int ownLine = -1;
    int alsaLine = -1;
    const std::vector<std::string> lines = Lines(err);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_NE(line.rfind("ALSA lib", 0), 0u) << "ALSA wrote to the terminal itself: " << line;
        if (line.rfind("[Audio] ALSA: ", 0) == 0) {
            ++alsaLines;
            alsaLine = static_cast<int>(i);
            EXPECT_NE(line.find("cannot find card 'QvNoSuchCard'"), std::string::npos) << line;
            EXPECT_NE(line.find("more messages)"), std::string::npos) << line;
        }
        if (line == "[Audio] Could not open audio device; running without sound") ownLine = static_cast<int>(i);
    }
    EXPECT_EQ(alsaLines, 1) << err;
    ASSERT_GE(ownLine, 0) << err;
    EXPECT_LT(alsaLine, ownLine) << "the cause comes before what follows from it\n" << err;
}
