/*
 * Lets a second start pass its project path to the window already running, over a Unix stream
 * socket. ClaimInstance takes a file lock, tries to hand the path over and, when nobody listens,
 * starts an InstanceListener on the same socket path. The sender writes one encoded message, ends
 * its writing side and reads a one-byte answer. The listener's thread checks the peer's user,
 * decodes the message, queues the path under a mutex and calls the `stored` callback; Take empties
 * the queue from the other side. A hand-over is bounded by one deadline, not by a timeout for each
 * step.
 */
#include "platform/SingleInstance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProjectExtension = ".qvproj";
// Four tag bytes followed by a four-byte length.
constexpr size_t kHeaderSize = 8;

// The extension constant is in lower case, so folding only `text` is enough: "A.QVPROJ" matches. A
// bare ".qvproj" matches too.
bool EndsWithProjectExtension(std::string_view text) {
    if (text.size() < kProjectExtension.size()) return false;
    const std::string_view tail = text.substr(text.size() - kProjectExtension.size());
    return std::equal(tail.begin(), tail.end(), kProjectExtension.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// Valid UTF-8 (shortest forms, no surrogates) without C0 or C1 control characters or DEL.
bool IsCleanUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        uint32_t code = 0;
        size_t extra = 0;
        if (byte < 0x80) {
            code = byte;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            code = byte & 0x1Fu;
            extra = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            code = byte & 0x0Fu;
            extra = 2;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            code = byte & 0x07u;
            extra = 3;
        } else {
            return false;
        }
        // A sequence cut off by the end is refused before its bytes are read: a two-byte lead at
        // index 4 of 5 bytes gives 4 + 1 >= 5.
        if (extra > 0 && i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) return false;
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
            code = (code << 6) | (next & 0x3Fu);
        }
        // The lead byte alone does not exclude these: E0 80 80 decodes to 0, an overlong form, and
        // F4 90 80 80 to 0x110000, past the last code point.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) return false;
        if (code >= 0xD800 && code <= 0xDFFF) return false;
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) return false;
        i += extra + 1;
    }
    return true;
}

bool FillAddress(const std::string& socketPath, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The size must leave room for the terminating zero copied below, so a path that exactly fills
    // sun_path is refused rather than cut.
    if (socketPath.empty() || socketPath.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, socketPath.c_str(), socketPath.size() + 1);
    return true;
}

int NewSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A connected socket to `socketPath`, or -1 with errno saying why (ENOENT: no file, ECONNREFUSED: a stale
// file nobody answers, EAGAIN: a listener whose queue is full).
int Connect(const std::string& socketPath) {
    sockaddr_un address;
    if (!FillAddress(socketPath, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = NewSocket();
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // close may change errno, which callers use to tell a stale file from a busy listener.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // poll takes a negative timeout as waiting forever, so a passed deadline becomes 0, which
    // checks once without blocking.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry = {fd, events, 0};
        const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes, Clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (!WaitFor(fd, POLLOUT, deadline)) return false;
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE, which by
        // default ends the process; this way send fails with EPIPE.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

HandOverResult SendOn(int fd, const std::string& path, Clock::time_point deadline) {
    // The listener reads up to the end of the message. One that refuses the peer answers and closes
    // without reading, which can cut the write short: its answer is read all the same.
    if (WriteAll(fd, EncodeHandOver(path), deadline)) shutdown(fd, SHUT_WR);
    for (;;) {
        if (!WaitFor(fd, POLLIN, deadline)) return HandOverResult::NoAnswer;
        uint8_t answer = 0;
        const ssize_t n = recv(fd, &answer, 1, 0);
        if (n == 1) return answer == 1 ? HandOverResult::Taken : HandOverResult::Refused;
        if (n == 0) return HandOverResult::Refused;
        if (errno != EAGAIN && errno != EINTR) return HandOverResult::Refused;
    }
}

// Holds an flock on a file until it goes out of scope.
class FileLock {
public:
    FileLock(const std::string& path, Clock::time_point deadline) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        // The lock is tried without blocking and retried every 10 ms, because a blocking flock
        // could not honour the deadline. It is tried at least once even when the deadline has
        // already passed.
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
                close(fd_);
                fd_ = -1;
                return;
            }
            usleep(10 * 1000);
        }
        locked_ = true;
    }
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Locked() const { return locked_; }
    void Release() {
        if (fd_ < 0) return;
        if (locked_) flock(fd_, LOCK_UN);
        close(fd_);
        // Resetting the descriptor makes a second Release, such as the destructor's after an early
        // one, do nothing.
        fd_ = -1;
        locked_ = false;
    }

private:
    int fd_ = -1;
    bool locked_ = false;
};

// Set by StartOnItsOwn.
std::atomic<bool> gOnItsOwn{false};

void ReportBusyWindow() {
    std::fprintf(stderr, "quorvane: the running window is not taking paths; starting on its own\n");
}

// Hands `path` over on a connected socket; says on stderr why the window was not used when it was not.
HandOverResult HandOverOn(int fd, const std::string& path, Clock::time_point deadline,
                          std::chrono::milliseconds timeout) {
    const HandOverResult result = SendOn(fd, path, deadline);
    if (result == HandOverResult::Refused) {
        std::fprintf(stderr, "quorvane: the running window refused %s; opening it here\n", path.c_str());
    } else if (result != HandOverResult::Taken) {
        std::fprintf(stderr, "quorvane: the running window did not answer within %lld s; starting on its own\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    return result;
}

}  // namespace

std::string ExtractProjectPath(const std::vector<std::string>& args, const std::string& workingFolder) {
    // Index 0 is the program's own name; the first later argument that is no option and has the
    // extension wins.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] == '-') continue;
        if (!EndsWithProjectExtension(arg)) continue;
        const std::filesystem::path path(arg);
        if (path.is_absolute()) return arg;
        // The file need not exist: "../b.qvproj" in "/home/work" becomes "/home/b.qvproj" by text
        // alone, without following symbolic links.
        return (std::filesystem::path(workingFolder) / path).lexically_normal().string();
    }
    return {};
}

std::string ExtractProjectPath(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    return ExtractProjectPath(args, ec ? std::string("/") : here.string());
}

std::vector<uint8_t> EncodeHandOver(std::string_view path) {
    // The length counts the closing zero: "/a.qvproj" has 9 characters, so the length is 10 and
    // the whole message 18 bytes.
    const auto length = static_cast<uint32_t>(path.size() + 1);
    std::vector<uint8_t> message(kHandOverTag, kHandOverTag + 4);
    // Lowest byte first, whatever the machine's byte order: 10 goes out as 0A 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<uint8_t>(length >> shift));
    message.insert(message.end(), path.begin(), path.end());
    message.push_back(0);
    return message;
}

bool IsAcceptableHandOverPath(std::string_view path) {
    return !path.empty() && path[0] == '/' && EndsWithProjectExtension(path) && IsCleanUtf8(path);
}

std::optional<std::string> DecodeHandOver(const std::vector<uint8_t>& message) {
    if (message.size() < kHeaderSize + 1) return std::nullopt;
    if (!std::equal(kHandOverTag, kHandOverTag + 4, message.begin())) return std::nullopt;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(message[4 + static_cast<size_t>(i)]) << (8 * i);
    // The message must be exactly as long as it says, so trailing bytes are refused along with
    // missing ones.
    if (length == 0 || length > kHandOverMaxLength || message.size() != kHeaderSize + length) return std::nullopt;
    if (message.back() != 0) return std::nullopt;
    std::string path(message.begin() + kHeaderSize, message.end() - 1);
    // An early zero is a control byte like any other and fails the check below.
    if (!IsAcceptableHandOverPath(path)) return std::nullopt;
    return path;
}

std::string InstanceFolder(std::string* error) {
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        folder = std::string(runtime) + "/quorvane";
    } else {
        std::error_code ec;
        std::string temp = std::filesystem::temp_directory_path(ec).string();
        if (ec || temp.empty()) temp = "/tmp";
        folder = temp + "/quorvane-" + std::to_string(getuid());
    }
    if (mkdir(folder.c_str(), 0700) == 0) {
        // The umask can take bits from mkdir's mode; chmod sets exactly 0700, which the check
        // below demands.
        chmod(folder.c_str(), 0700);
    } else if (errno != EEXIST) {
        if (error) *error = folder + ": " + std::strerror(errno);
        return {};
    }
    struct stat info = {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test.
    if (lstat(folder.c_str(), &info) != 0) {
        if (error) *error = folder + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 07777) != 0700) {
        if (error) *error = folder + " is not a private folder of this user (a directory with mode 0700)";
        return {};
    }
    return folder;
}

std::string InstanceSocketPath(const std::string& folder) {
    const char* display = std::getenv("DISPLAY");
    // A display of ":0" gives "instance-:0.sock", so starts on ":0" and on ":1" do not meet.
    std::string name = display && *display ? display : "none";
    std::replace(name.begin(), name.end(), '/', '_');
    return folder + "/instance-" + name + ".sock";
}

HandOverResult SendProjectPath(const std::string& socketPath, const std::string& path,
                               std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    const int fd = Connect(socketPath);
    if (fd < 0) return errno == EAGAIN ? HandOverResult::NoAnswer : HandOverResult::NoListener;
    const HandOverResult result = SendOn(fd, path, deadline);
    close(fd);
    return result;
}

InstanceListener::~InstanceListener() { Stop(); }

bool InstanceListener::Start(const std::string& socketPath, std::function<void()> stored) {
    if (Running()) return false;
    sockaddr_un address;
    if (!FillAddress(socketPath, &address)) return false;
    const int fd = NewSocket();
    if (fd < 0) return false;
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (bind(fd, raw, sizeof(address)) != 0) {
        // A socket file nobody answers is what a window that ended without cleaning up leaves: replace it.
        bool stale = false;
        if (errno == EADDRINUSE) {
            const int live = Connect(socketPath);
            // Only a refused connection marks the file as dead. EAGAIN comes from a live listener
            // with a full queue, whose file must stay.
            stale = live < 0 && errno == ECONNREFUSED;
            if (live >= 0) close(live);
        }
        // bind does not replace an existing file, so the stale one is unlinked before the second
        // try.
        if (!stale || unlink(socketPath.c_str()) != 0 || bind(fd, raw, sizeof(address)) != 0) {
            close(fd);
            return false;
        }
    }
    if (listen(fd, 16) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        close(fd);
        unlink(socketPath.c_str());
        return false;
    }
    // Run and Serve read `listenFd_` and `stored_` without a lock, so they are set before the
    // thread starts.
    socketPath_ = socketPath;
    stored_ = std::move(stored);
    listenFd_ = fd;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void InstanceListener::Stop() {
    // Makes a second call, or one without a successful Start, do nothing; the destructor relies on
    // this.
    if (!thread_.joinable()) return;
    const char stop = 1;
    ssize_t ignored = write(wakeFds_[1], &stop, 1);
    (void)ignored;
    // The descriptors may be closed only after the thread has ended, as it still polls them.
    // `stored` runs on that thread, so it must not call Stop.
    thread_.join();
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;
    unlink(socketPath_.c_str());
    socketPath_.clear();
}

// Gives one path per call, oldest first; several may have arrived, so emptying the queue means
// calling until nothing comes back.
std::optional<std::string> InstanceListener::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (paths_.empty()) return std::nullopt;
    std::string path = std::move(paths_.front());
    paths_.pop_front();
    return path;
}

void InstanceListener::Run() {
    for (;;) {
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so a stop is not held back by senders still waiting
        // to be accepted.
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        const int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) continue;
        // Connections are served one at a time, so a slow sender holds up the ones behind it for
        // as long as kReadTimeout allows.
        Serve(connection);
        close(connection);
    }
}

void InstanceListener::Serve(int connection) {
    const Clock::time_point deadline = Clock::now() + kReadTimeout;
    std::optional<std::string> path;
    ucred peer = {};
    socklen_t peerSize = sizeof(peer);
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.uid == getuid()) {
        // The message up to the sender's end of writing, never more than a whole message can be.
        std::vector<uint8_t> message;
        uint8_t buffer[1024];
        bool complete = false;
        // The limit is tested before each read, so the message may overshoot it by up to one
        // buffer; the loop then ends with `complete` false and the message is refused.
        while (message.size() <= kHeaderSize + kHandOverMaxLength && WaitFor(connection, POLLIN, deadline)) {
            const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
            if (n == 0) {
                complete = true;
                break;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                break;
            }
            message.insert(message.end(), buffer, buffer + n);
        }
        if (complete) path = DecodeHandOver(message);
    }
    if (path) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Queued before the answer goes out, so a sender that reads 1 knows its path is stored.
        paths_.push_back(std::move(*path));
    }
    const uint8_t answer = path ? 1 : 0;
    ssize_t ignored = send(connection, &answer, 1, MSG_NOSIGNAL);
    (void)ignored;
    // Runs on the listener's thread with the mutex released, so the callback may call Take.
    if (path && stored_) stored_();
}

void StartOnItsOwn() { gOnItsOwn.store(true); }

// Unlike SendProjectPath, this reports on stderr why the path was not taken, except when nobody
// listens.
HandOverResult HandOverProjectPath(const std::string& socketPath, const std::string& path,
                                   std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    const int fd = Connect(socketPath);
    if (fd < 0) {
        if (errno != EAGAIN) return HandOverResult::NoListener;
        ReportBusyWindow();
        return HandOverResult::NoAnswer;
    }
    const HandOverResult result = HandOverOn(fd, path, deadline, timeout);
    close(fd);
    return result;
}

InstanceRole ClaimInstance(const std::string& socketPath, const std::string& projectPath,
                           InstanceListener& listener, std::function<void()> stored,
                           std::chrono::milliseconds timeout) {
    if (gOnItsOwn.load()) return InstanceRole::OnItsOwn;
    // One deadline covers both the lock and the hand-over: with a timeout of 3 s, 1 s spent
    // waiting for the lock leaves 2 s for the answer.
    const Clock::time_point deadline = Clock::now() + timeout;
    FileLock lock(socketPath + ".lock", deadline);
    if (!lock.Locked()) {
        std::fprintf(stderr, "quorvane: the running window's lock was not released in time; starting on its own\n");
        return InstanceRole::OnItsOwn;
    }
    if (!projectPath.empty()) {
        const int fd = Connect(socketPath);
        if (fd >= 0) {
            // A window listens: the lock is not needed while it answers.
            lock.Release();
            const HandOverResult result = HandOverOn(fd, projectPath, deadline, timeout);
            close(fd);
            return result == HandOverResult::Taken ? InstanceRole::HandedOver : InstanceRole::OnItsOwn;
        }
        if (errno == EAGAIN) {
            ReportBusyWindow();
            return InstanceRole::OnItsOwn;
        }
    }
    // The lock is held until Start has returned, so two programs starting together cannot both
    // find the socket file stale and unlink each other's. With an empty project path and a live
    // listener, Start fails and the result is OnItsOwn.
    return listener.Start(socketPath, std::move(stored)) ? InstanceRole::Listening : InstanceRole::OnItsOwn;
}
