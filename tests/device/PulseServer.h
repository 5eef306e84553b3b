#pragma once
// What the device tests share: child processes that die with the test, environment variables put back
// when a test ends, and a user-mode PulseAudio with one null sink started in a private folder for each
// test (the environment points the client library at it and nowhere else).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace device_test {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls `done` every 20 ms until it holds or `seconds` pass.
inline bool WaitFor(double seconds, const std::function<bool()>& done) {
    const Clock::time_point start = Clock::now();
    while (!done()) {
        if (SecondsSince(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The whole file as text (empty when it cannot be read): logs for failure messages.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A child process that dies with the test (PR_SET_PDEATHSIG), so that no sound server outlives a
// crashed run. Standard output goes to `outputPath`, the error stream to `logPath`.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const std::vector<std::string>& args, const std::string& outputPath, const std::string& logPath) {
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) dup2(out, STDOUT_FILENO);
            if (err >= 0) dup2(err, STDERR_FILENO);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        pid_ = pid;
        return true;
    }
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Sends `signal` and goes on (SIGSTOP and SIGCONT hold and free a server, for one).
    void Signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }
    // Sends `signal`, waits up to `seconds` for the exit, then kills.
    void Stop(int signal, double seconds) {
        if (pid_ <= 0) return;
        kill(pid_, signal);
        if (!WaitFor(seconds, [this] { return !Running(); })) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    // Runs to the end (killed after `seconds`); true when it exited with 0.
    bool RunToEnd(double seconds) {
        int status = 0;
        const Clock::time_point start = Clock::now();
        while (pid_ > 0) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (SecondsSince(start) > seconds) {
                Stop(SIGKILL, 5.0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~Child() { Stop(SIGKILL, 5.0); }

private:
    pid_t pid_ = -1;
};

// Sets environment variables and puts every one back as it was (or unset) when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
    }

private:
    struct Saved {
        std::string name;
        std::string value;
        bool had;
    };
    std::vector<Saved> saved_;
};

// A sound server of one test: its private folder (runtime, home, client configuration without
// autospawn, logs), the environment pointing at it, and the server process. Stop it in TearDown, after
// the streams and recorders that use it; the environment comes back when this goes.
class PulseServer {
    ScopedEnv env_;  // declared first: put back after the server has gone

public:
    // Makes the folder from `folderPattern` (ending in XXXXXX), starts the server with `sinkModule` (a
    // "--load=module-null-sink sink_name=<sink> ..." argument), waits until a client can talk to it and
    // makes `sink` the default. Fails the test on any step: call it under ASSERT_NO_FATAL_FAILURE.
    void Start(const std::string& folderPattern, const std::string& sink, const std::string& sinkModule) {
        std::string pattern = folderPattern;
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        const std::string runtime = folder + "/run";
        const std::string home = folder + "/home";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        const std::string clientConfig = folder + "/client.conf";
        std::ofstream(clientConfig) << "autospawn = no\n";
        env_.Set("XDG_RUNTIME_DIR", runtime);
        env_.Set("HOME", home);
        env_.Set("PULSE_RUNTIME_PATH", runtime + "/pulse");
        env_.Set("PULSE_SERVER", "unix:" + runtime + "/pulse/native");
        env_.Set("PULSE_CLIENTCONFIG", clientConfig);
        env_.Set("PULSE_SINK", sink);
        log = folder + "/pulseaudio.log";

        ASSERT_TRUE(process.Start({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                   "--log-target=stderr", sinkModule, "--load=module-native-protocol-unix"},
                                  "/dev/null", log));
        // The server is ready once a client can talk to it.
        const bool ready = WaitFor(60.0, [this] {
            if (!process.Running()) return true;
            Child info;
            return info.Start({"pactl", "info"}, "/dev/null", folder + "/pactl.log") && info.RunToEnd(20.0);
        });
        ASSERT_TRUE(ready && process.Running()) << "the sound server did not start; its log:\n" << ReadText(log);
        Child setDefault;
        ASSERT_TRUE(setDefault.Start({"pactl", "set-default-sink", sink}, "/dev/null", folder + "/pactl.log") &&
                    setDefault.RunToEnd(20.0));
    }

    // Ends the server, then removes its folder.
    void Stop() {
        process.Stop(SIGTERM, 10.0);
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    // Starts `recorder` on parec recording the null sink's monitor as raw float32le stereo at 48 kHz into
    // `recording` in this server's folder, and waits until it delivers data (0.1 s of it). Fails the test
    // if it does not: call it under ASSERT_NO_FATAL_FAILURE.
    void StartMonitorRecording(Child& recorder, const std::string& recording) const {
        ASSERT_TRUE(recorder.Start({"parec", "-d", "qvnull.monitor", "--raw", "--format=float32le", "--rate=48000",
                                    "--channels=2", "--latency-msec=50"},
                                   recording, folder + "/parec.log"));
        ASSERT_TRUE(WaitFor(60.0, [&] {
            std::error_code ignored;
            return std::filesystem::file_size(recording, ignored) > 8u * 48000 / 10 || !recorder.Running();
        }));
        ASSERT_TRUE(recorder.Running()) << ReadText(folder + "/parec.log");
    }

    // Runs pactl with `args` against this server; true when it ends with 0 within 20 s. Its standard output
    // goes to `output` when given (one caller at a time).
    bool Pactl(const std::vector<std::string>& args, std::string* output = nullptr) const {
        std::vector<std::string> command = {"pactl"};
        command.insert(command.end(), args.begin(), args.end());
        Child pactl;
        const std::string outputPath = output ? folder + "/pactl.out" : std::string("/dev/null");
        if (!pactl.Start(command, outputPath, folder + "/pactl.log") || !pactl.RunToEnd(20.0)) return false;
        if (output) *output = ReadText(outputPath);
        return true;
    }

    std::string folder;  // the test's private folder; recordings and logs go here too
    std::string log;     // the server's log
    Child process;
};

}  // namespace device_test
