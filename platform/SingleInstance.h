#pragma once
// One window per display: a second start that carries a project path hands the path to the running
// window over a Unix stream socket and ends. The socket lives in a folder only this user can enter; the
// check for a running window and the bind of a new socket are serialised by an flock on a lock file
// beside the socket, so two starts at the same moment leave one listener. The launcher `quorvane`
// (app/Launcher.cpp) tries the hand-over before the window program and its libraries load; the window
// program still claims the socket itself, since another start may have become the window meanwhile.
//
// Message: the tag "QVFL", a u32 little-endian length (the zero included, at most 4,096), the UTF-8 path
// and its zero. Reply: one byte, 1 when the path was taken, 0 when it was refused.
//
// Threads: the listener runs its own thread, which accepts, checks and stores paths in a queue guarded by
// the listener's mutex; the user-interface thread takes them out one at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

inline constexpr char kHandOverTag[4] = {'Q', 'V', 'F', 'L'};
inline constexpr uint32_t kHandOverMaxLength = 4096;  // the path's bytes and its zero

// The first argument after the program that names a project file: arguments beginning with "-" are
// options and skipped; an argument is taken when it ends in ".qvproj" (any case). A relative path is made
// absolute against `workingFolder`, lexically (the file need not exist). Empty when there is none.
std::string ExtractProjectPath(const std::vector<std::string>& args, const std::string& workingFolder);
// The same for the process's own command line and working folder.
std::string ExtractProjectPath(int argc, char** argv);

// The message that carries `path`.
std::vector<uint8_t> EncodeHandOver(std::string_view path);
// Whether a path may be handed to the window: UTF-8 without control bytes, absolute, ending in ".qvproj"
// (any case).
bool IsAcceptableHandOverPath(std::string_view path);
// The path of a complete, well-formed message whose path is acceptable; nothing otherwise.
std::optional<std::string> DecodeHandOver(const std::vector<uint8_t>& message);

// The folder of the instance sockets: "$XDG_RUNTIME_DIR/quorvane", or "quorvane-<uid>" in the system's
// temporary folder without that variable. It is made with mode 0700 when missing and must then be a real
// directory (not a link), owned by this user, with mode 0700; otherwise `error` says why and the result is
// empty.
std::string InstanceFolder(std::string* error);
// "instance-<display>.sock" in `folder`, for the display named by DISPLAY ("/" in it becomes "_").
std::string InstanceSocketPath(const std::string& folder);

enum class HandOverResult {
    Taken,       // the running window stored the path
    Refused,     // the running window answered 0
    NoListener,  // nothing listens on the socket (none, or a stale file)
    NoAnswer,    // a listener exists but did not answer in time
};

// How long a start waits for the running window's answer before it runs as a window of its own.
inline constexpr std::chrono::milliseconds kHandOverAnswerTimeout{5000};

// Sends `path` to the listener at `socketPath` and waits for its answer until `timeout` has passed.
HandOverResult SendProjectPath(const std::string& socketPath, const std::string& path,
                               std::chrono::milliseconds timeout);
// The same, saying on stderr why a running window was not used (it refused the path, did not answer in
// time, or takes no connections now). Nothing listening is not worth a word: the caller becomes the window.
HandOverResult HandOverProjectPath(const std::string& socketPath, const std::string& path,
                                   std::chrono::milliseconds timeout);

class InstanceListener {
public:
    InstanceListener() = default;
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Binds `socketPath` (replacing a stale socket file nobody answers) and starts the thread. `stored`
    // is called on the listener's thread after each path it keeps. False when the socket cannot be bound
    // or a live listener holds it.
    bool Start(const std::string& socketPath, std::function<void()> stored);
    // Ends the thread and removes the socket file.
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // The oldest path handed over and not taken yet.
    std::optional<std::string> Take();

    // How long one peer may take to send its message.
    static constexpr std::chrono::milliseconds kReadTimeout{2000};

private:
    void Run();
    void Serve(int connection);

    std::string socketPath_;
    std::function<void()> stored_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;  // guards paths_
    std::deque<std::string> paths_;
};

// What a start does with the socket: hand its project path to a running window, or become the window that
// listens. The decision and the bind happen under the lock file's flock.
enum class InstanceRole {
    HandedOver,   // the running window took the path: exit 0
    Listening,    // this process is the first window and listens
    OnItsOwn,     // a window runs but could not be used (no path, refused, no answer): run without listening
};
// Once called, ClaimInstance neither asks a running window nor listens: this process runs as a window of
// its own. For a window program whose launcher has already asked the running window in vain (refused or
// no answer), so that a hung window is waited for only once.
void StartOnItsOwn();
// The option the launcher puts first on the window program's command line for that case.
inline constexpr const char* kOnItsOwnOption = "--on-its-own";

InstanceRole ClaimInstance(const std::string& socketPath, const std::string& projectPath,
                           InstanceListener& listener, std::function<void()> stored,
                           std::chrono::milliseconds timeout);
