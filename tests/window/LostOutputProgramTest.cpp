// The program itself, started as a child process on a private PulseAudio (the device tests' server: a
// null sink in a folder of the test's own, the environment pointing at it), when its sound server goes
// wrong: started on a server without a sink, the only sink removed while it runs, the server stopped
// (SIGSTOP) while its stream plays. In every case it says what happened in its log, stays up, and a quit
// (SIGTERM, as the window manager's close ends in the same quit) ends it with status 0; while the server
// is stopped the quit still ends it at once.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/device/PulseServer.h"
#include "window/ProgramRunner.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The child's standard output and error, read as they come (both, so that neither pipe fills).
struct ChildOutput {
    ChildProcess child;
    std::string out;
    std::string err;

    // Reads until `marker` is in the error stream or the output stream, the child ends, or `seconds` pass.
    bool WaitFor(const std::string& marker, double seconds) {
        const Clock::time_point start = Clock::now();
        while (err.find(marker) == std::string::npos && out.find(marker) == std::string::npos) {
            if (SecondsSince(start) > seconds) return false;
            if (!ReadSome(100)) return false;
        }
        return true;
    }
    // Waits up to `ms` for output and appends what came; false once both streams have ended.
    bool ReadSome(int ms) {
        pollfd fds[2] = {{child.stdoutFd, POLLIN, 0}, {child.stderrFd, POLLIN, 0}};
        if (poll(fds, 2, ms) < 0) return false;
        bool open = false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) continue;
            if (fds[i].revents == 0) {
                open = true;
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
                open = true;
            }
        }
        return open;
    }
    // Sends SIGTERM and waits up to `seconds` for the end, reading the output meanwhile; the wait status,
    // or -1 when it did not end (it is killed then). `took` is the time to the end.
    int Quit(double seconds, double* took) {
        kill(child.pid, SIGTERM);
        const Clock::time_point start = Clock::now();
        int status = 0;
        while (SecondsSince(start) < seconds) {
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                *took = SecondsSince(start);
                child.pid = -1;
                while (ReadSome(0)) {
                }
                return status;
            }
            ReadSome(10);
        }
        *took = SecondsSince(start);
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        child.pid = -1;
        return -1;
    }
    ~ChildOutput() {
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            int status = 0;
            waitpid(child.pid, &status, 0);
        }
        if (child.stdoutFd >= 0) close(child.stdoutFd);
        if (child.stderrFd >= 0) close(child.stderrFd);
    }
};

constexpr const char* kOpened = "[Audio] output \"";
constexpr const char* kWithoutSound = "[Audio] Could not open audio device; running without sound";
constexpr const char* kCouldNotReopen = "[Audio] Audio device lost \xE2\x80\x94 could not reopen";

enum class Trouble { NoSinkAtStart, SinkRemoved, ServerStopped };

}  // namespace

TEST(LostOutputProgram, StaysUpSaysSoAndQuitsAtOnce) {
    const struct {
        const char* what;
        Trouble trouble;
        double quitWithin;  // seconds; a quit takes a fraction of a second (sanitizers and load allowed for)
    } cases[] = {
        {"started on a server without a sink", Trouble::NoSinkAtStart, 20.0},
        {"the only sink removed while it runs", Trouble::SinkRemoved, 20.0},
        {"the server stopped while the stream plays", Trouble::ServerStopped, 5.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device_test::PulseServer pulse;
        ASSERT_NO_FATAL_FAILURE(pulse.Start("/tmp/qv_lost_output_XXXXXX", "qvnull",
                                            "--load=module-null-sink sink_name=qvnull rate=48000 channels=2"));
        if (c.trouble == Trouble::NoSinkAtStart) {
            ASSERT_TRUE(pulse.Pactl({"unload-module", "module-null-sink"}));
        }
        ChildOutput program;
        program.child = StartProgram();
        ASSERT_GT(program.child.pid, 0);

        if (c.trouble == Trouble::NoSinkAtStart) {
            ASSERT_TRUE(program.WaitFor(kWithoutSound, 300.0)) << program.err;
            // The window's device check and frames go on (a crash came within 3 s of the start).
            for (const Clock::time_point start = Clock::now(); SecondsSince(start) < 6.0;) program.ReadSome(50);
        } else {
            ASSERT_TRUE(program.WaitFor(kOpened, 300.0)) << program.err;
            // The first frames open the stream again with the preferences' monitoring; the trouble comes
            // while it plays, after that.
            for (const Clock::time_point start = Clock::now(); SecondsSince(start) < 3.0;) program.ReadSome(50);
            if (c.trouble == Trouble::SinkRemoved) {
                ASSERT_TRUE(pulse.Pactl({"unload-module", "module-null-sink"}));
            } else {
                pulse.process.Signal(SIGSTOP);
            }
            // The device check runs every 2.5 s of frames; a stalled stream counts as lost after a second
            // without buffers. The report needs the window's frames to go on, and the quit below needs
            // them after it.
            EXPECT_TRUE(program.WaitFor(kCouldNotReopen, 120.0)) << program.err;
        }
        ASSERT_EQ(waitpid(program.child.pid, nullptr, WNOHANG), 0) << "the program ended by itself\n" << program.err;

        double took = 0.0;
        const int status = program.Quit(120.0, &took);
        std::printf("[ measure  ] %s: the quit took %.2f s\n", c.what, took);
        ASSERT_NE(status, -1) << "no end after the quit\n" << program.err;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << program.err;
        EXPECT_LT(took, c.quitWithin) << program.err;
        pulse.process.Signal(SIGCONT);
        pulse.Stop();
    }
}
