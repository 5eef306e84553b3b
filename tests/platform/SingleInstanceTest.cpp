/*
 * Tests how a second start of the program hands its project path to the first over a Unix socket.
 * One group of tests checks the text and byte level: finding the path among the arguments, and
 * encoding and decoding the message. The others run an InstanceListener and reach it with
 * SendProjectPath, ClaimInstance or the raw SendRaw, then read what it stored through Drain.
 * Listeners use a socket inside a TempDir, so tests don't meet each other or a running program.
 * Cases that need another user or a frozen listener fork a child process.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/SingleInstance.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Builds a message by hand: tag, length as four bytes with the lowest first, then the body. A
// length of 20 becomes 14 00 00 00 in hex. Length and body are passed separately so that a test
// can make them disagree.
Bytes Message(const char tag[4], uint32_t length, const std::string& body) {
    Bytes bytes(tag, tag + 4);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(length >> shift));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Connects to `socketPath`, writes `bytes`, ends writing and returns the one-byte answer (-1 for none).
int SendRaw(const std::string& socketPath, const Bytes& bytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The struct was zeroed, so the path is
    // always terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    // A refusing listener may answer and close before it has read everything: its answer still counts.
    if (bytes.empty() || send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        // Closes only the writing half: the listener sees the end of the message, while the answer
        // can still come back. MSG_NOSIGNAL above turns a connection the listener has already
        // closed into an error instead of a SIGPIPE that would end the test program.
        shutdown(fd, SHUT_WR);
    }
    pollfd entry = {fd, POLLIN, 0};
    uint8_t answer = 0;
    // Waits up to 5 seconds, longer than the 2 seconds a listener allows a silent peer. A timeout
    // and a connection closed without an answer both give -1, which keeps them apart from the
    // refusal 0.
    const int result = poll(&entry, 1, 5000) == 1 && recv(fd, &answer, 1, 0) == 1 ? answer : -1;
    close(fd);
    return result;
}

// A socket file left behind by a listener that ended without removing it.
void LeaveStaleSocket(const std::string& socketPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // Closing a bound Unix socket doesn't remove its file. What remains is a path that refuses
    // connections.
    close(fd);
}

// Takes paths until none is left, so each call also empties the listener for the checks that
// follow.
std::vector<std::string> Drain(InstanceListener& listener) {
    std::vector<std::string> paths;
    while (std::optional<std::string> path = listener.Take()) paths.push_back(*path);
    return paths;
}

}  // namespace

TEST(SingleInstance, ExtractProjectPathTakesTheFirstProjectMadeAbsolute) {
    TempDir dir;
    const std::string tmp = dir.path();
    // None of these files is created, so a project is recognised without having to exist. The
    // extension counts in either case, a leading dash marks an option even with the right ending,
    // and a relative path is joined to the given working folder.
    const struct {
        std::vector<std::string> args;
        std::string workingFolder;
        std::string expected;
    } cases[] = {
        {{"quorvane", "-verbose", tmp + "/a.QVPROJ"}, "/", tmp + "/a.QVPROJ"},
        {{"quorvane", ".qvproj"}, tmp, tmp + "/.qvproj"},
        {{"quorvane", tmp + "/one.qvproj", tmp + "/two.qvproj"}, "/", tmp + "/one.qvproj"},
        {{"quorvane", "Film/Film.qvproj"}, tmp + "/x", tmp + "/x/Film/Film.qvproj"},
        {{"quorvane", "./Film.qvproj"}, tmp + "/x", tmp + "/x/Film.qvproj"},
        {{"quorvane", "--x.qvproj"}, tmp, ""},
        {{"quorvane", "", "notes.txt", "qvproj", "Film.qvproj"}, tmp, tmp + "/Film.qvproj"},
        {{"quorvane"}, tmp, ""},
        {{"Film.qvproj"}, tmp, ""},  // the program's own name is no argument
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractProjectPath(c.args, c.workingFolder), c.expected) << c.args.back();
    }
}

TEST(SingleInstance, MessagesDecodeOnlyWhenWholeAndAcceptable) {
    const char good[4] = {'Q', 'V', 'F', 'L'};
    const char wrong[4] = {'Q', 'V', 'F', 'X'};
    const std::string path = "/home/u/Film.qvproj";
    const std::string body = path + std::string(1, '\0');
    // The length covers the path and its closing zero: 19 characters plus one make 20 here.
    const auto n = static_cast<uint32_t>(body.size());
    // 1 + 4,100 + 7 characters make 4,108, already over the limit before the closing zero is
    // added.
    const std::string longPath = "/" + std::string(4100, 'a') + ".qvproj";
    // Most bad messages break a single rule, so that no other check can hide a missing one.
    // "Missing zero" gives a length that matches its body, C0 AF is an overlong form of the slash,
    // and the path with a zero inside needs its size of 18 spelled out because a C string would
    // end at the zero.
    const struct {
        const char* what;
        Bytes message;
        std::optional<std::string> expected;
    } cases[] = {
        {"the encoder's message", EncodeHandOver(path), path},
        {"upper-case extension, non-ASCII name", EncodeHandOver("/home/u/Fïlm é.QVPROJ"),
         std::string("/home/u/Fïlm é.QVPROJ")},
        {"wrong tag", Message(wrong, n, body), std::nullopt},
        {"length over 4,096", EncodeHandOver(longPath), std::nullopt},
        {"length says more than was sent", Message(good, n + 1, body), std::nullopt},
        {"length says less than was sent", Message(good, n - 1, body), std::nullopt},
        {"length zero", Message(good, 0, ""), std::nullopt},
        {"missing zero", Message(good, n - 1, path), std::nullopt},
        {"bad UTF-8", EncodeHandOver("/home/u/\xC3(.qvproj"), std::nullopt},
        {"overlong UTF-8", EncodeHandOver("/home/u/\xC0\xAF.qvproj"), std::nullopt},
        {"a control byte", EncodeHandOver("/home/u/a\nb.qvproj"), std::nullopt},
        {"a zero inside", EncodeHandOver(std::string("/home/u/a\0b.qvproj", 18)), std::nullopt},
        {"relative path", EncodeHandOver("Film.qvproj"), std::nullopt},
        {"not a project", EncodeHandOver("/home/u/x.txt"), std::nullopt},
        {"header only", Bytes(good, good + 4), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeHandOver(c.message), c.expected) << c.what;
}

TEST(SingleInstance, TheListenerStoresGoodPathsAndRefusesTheRest) {
    TempDir dir;
    const std::string socketPath = dir.path() + "/instance-test.sock";
    InstanceListener listener;
    // Atomic because the listener answers while this thread is blocked in a send, so the callback
    // runs on another thread.
    std::atomic<int> wakes{0};
    ASSERT_TRUE(listener.Start(socketPath, [&] { ++wakes; }));

    const char good[4] = {'Q', 'V', 'F', 'L'};
    const char wrong[4] = {'L', 'F', 'V', 'Q'};
    const std::string body = std::string("/p/Film.qvproj") + '\0';
    const auto n = static_cast<uint32_t>(body.size());
    // The 5,000-byte message has a matching length, so only the limit can refuse it. The one with
    // n + 4 promises 19 bytes and brings 15; SendRaw ends its writing, so the listener meets the
    // end of the data and needn't wait for the rest.
    const struct {
        const char* what;
        Bytes message;
    } refused[] = {
        {"wrong tag", Message(wrong, n, body)},
        {"length over 4,096", Message(good, 5000, std::string(5000, 'a'))},
        {"length that disagrees", Message(good, n + 4, body)},
        {"missing zero", Message(good, n - 1, body.substr(0, body.size() - 1))},
        {"bad UTF-8", EncodeHandOver("/p/\xFF.qvproj")},
        {"control byte", EncodeHandOver("/p/\x1b[0m.qvproj")},
        {"relative path", EncodeHandOver("p/Film.qvproj")},
        {"x.txt", EncodeHandOver("/p/x.txt")},
        {"nothing at all", Bytes{}},
    };
    // Expects exactly 0, the refusal byte. A listener that just dropped the connection would give
    // -1 and fail here.
    for (const auto& c : refused) EXPECT_EQ(SendRaw(socketPath, c.message), 0) << c.what;
    EXPECT_TRUE(Drain(listener).empty());
    // A refused message must neither be stored nor wake the program.
    EXPECT_EQ(wakes.load(), 0);

    EXPECT_EQ(SendRaw(socketPath, EncodeHandOver("/p/Film.qvproj")), 1);
    EXPECT_EQ(SendProjectPath(socketPath, "/p/Other.QVPROJ", 2s), HandOverResult::Taken);
    EXPECT_EQ(SendProjectPath(socketPath, "/p/notes.txt", 2s), HandOverResult::Refused);
    EXPECT_EQ(Drain(listener), (std::vector<std::string>{"/p/Film.qvproj", "/p/Other.QVPROJ"}));
    // One wake for each of the two paths taken, none for the refused one. The count is read
    // straight after the answers, so the listener has to store the path and call back before it
    // answers.
    EXPECT_EQ(wakes.load(), 2);

    listener.Stop();
    struct stat info = {};
    EXPECT_NE(lstat(socketPath.c_str(), &info), 0) << "the socket file goes with the listener";
    EXPECT_EQ(SendProjectPath(socketPath, "/p/Film.qvproj", 1s), HandOverResult::NoListener);
}

TEST(SingleInstance, APeerSilentForTwoSecondsIsRefusedAndOthersStillServed) {
    TempDir dir;
    const std::string socketPath = dir.path() + "/instance-test.sock";
    InstanceListener listener;
    // An empty callback is allowed: paths are still stored, and Take finds them.
    ASSERT_TRUE(listener.Start(socketPath, nullptr));
    const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const Bytes message = EncodeHandOver("/p/Slow.qvproj");
    // Six bytes are the four of the tag and two of the length, so the listener can't yet know how
    // much should follow.
    ASSERT_EQ(send(silent, message.data(), 6, 0), 6);  // half a message, then nothing
    const auto start = std::chrono::steady_clock::now();
    // The silent peer connected first, and this one is answered only after that peer's time has
    // run out. Its own limit of 5 seconds has to be longer than that wait.
    EXPECT_EQ(SendProjectPath(socketPath, "/p/Next.qvproj", 5s), HandOverResult::Taken);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The clock starts after the six bytes were sent, when part of the 2 seconds may have passed,
    // so the lower bound leaves some room.
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 4s);
    pollfd entry = {silent, POLLIN, 0};
    // Starts as a value that is neither answer, so the 0 checked below must have come from the
    // listener.
    uint8_t answer = 9;
    ASSERT_EQ(poll(&entry, 1, 1000), 1);
    EXPECT_EQ(recv(silent, &answer, 1, 0), 1);
    EXPECT_EQ(answer, 0);
    close(silent);
    EXPECT_EQ(Drain(listener), std::vector<std::string>{"/p/Next.qvproj"});
}

TEST(SingleInstance, AStaleSocketFileIsReplaced) {
    TempDir dir;
    const std::string socketPath = dir.path() + "/instance-test.sock";
    LeaveStaleSocket(socketPath);
    // The file exists but nobody accepts on it, which has to be told apart from a listener that
    // refuses.
    EXPECT_EQ(SendProjectPath(socketPath, "/p/Film.qvproj", 1s), HandOverResult::NoListener);
    InstanceListener listener;
    // Claiming finds no live listener, replaces the file and listens. Its own path Mine.qvproj
    // isn't put in the listener's store, as the Drain below shows: the caller already has it.
    EXPECT_EQ(ClaimInstance(socketPath, "/p/Mine.qvproj", listener, nullptr, 5s), InstanceRole::Listening);
    EXPECT_EQ(SendProjectPath(socketPath, "/p/Film.qvproj", 2s), HandOverResult::Taken);
    EXPECT_EQ(Drain(listener), std::vector<std::string>{"/p/Film.qvproj"});

    // A live listener is never replaced: a second start without a path runs on its own.
    InstanceListener second;
    EXPECT_EQ(ClaimInstance(socketPath, "", second, nullptr, 5s), InstanceRole::OnItsOwn);
    EXPECT_FALSE(second.Running());
    // Shows that the second claim left the first listener's socket file in place and working.
    EXPECT_EQ(SendProjectPath(socketPath, "/p/Again.qvproj", 2s), HandOverResult::Taken);
    EXPECT_EQ(Drain(listener), std::vector<std::string>{"/p/Again.qvproj"});
}

TEST(SingleInstance, TheInstanceFolderIsPrivate) {
    TempDir dir;
    const std::string runtime = dir.path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const char* before = getenv("XDG_RUNTIME_DIR");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = before ? before : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string error;
    const std::string folder = InstanceFolder(&error);
    EXPECT_EQ(folder, runtime + "/quorvane") << error;
    struct stat info = {};
    // lstat looks at the entry itself and would not follow a link.
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    // The mask also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const char* display = getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    setenv("DISPLAY", ":42", 1);
    EXPECT_EQ(InstanceSocketPath(folder), folder + "/instance-:42.sock");
    setenv("DISPLAY", "host/unix:3", 1);
    // The slash in the display name becomes an underscore. Kept, it would make "instance-host" a
    // folder in the path.
    EXPECT_EQ(InstanceSocketPath(folder), folder + "/instance-host_unix:3.sock");
    if (display) {
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }

    // Opened up, or a link to somewhere else: refused.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    // The folder exists and has the right owner, so its wider mode alone is the reason for the
    // refusal. The mode isn't quietly put right.
    EXPECT_TRUE(InstanceFolder(&error).empty());
    EXPECT_FALSE(error.empty());
    // rmdir works only on an empty folder, so this also shows that working out the socket path
    // creates no file.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    const std::string elsewhere = dir.path() + "/elsewhere";
    // The target is private and has the same owner, so it would pass by itself: it is the link
    // that must be refused.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
    EXPECT_TRUE(InstanceFolder(&error).empty());
    if (before) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

// A process of another user that can reach the socket is refused all the same.
TEST(SingleInstance, APeerOfAnotherUserIsRefused) {
    // Only root may switch the child to another user.
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    TempDir dir;
    // This and the chmod of the socket below open the way for the other user. Without them the
    // file modes could stop the child, and the listener's own check of the peer would never be
    // reached.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string socketPath = dir.path() + "/instance-test.sock";
    InstanceListener listener;
    ASSERT_TRUE(listener.Start(socketPath, nullptr));
    ASSERT_EQ(chmod(socketPath.c_str(), 0777), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: after setuid the child is no longer root and may not
        // change it. _exit leaves without running the exit handlers copied from the test program.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
        const int answer = SendRaw(socketPath, EncodeHandOver("/p/Film.qvproj"));
        // The refusal 0 becomes exit code 0, so only a real refusal passes. An answer of -1 gives
        // 2 and can't be mistaken for one.
        _exit(answer == 0 ? 0 : answer == 1 ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken, 2: no answer, 10: could not become nobody";
    EXPECT_TRUE(Drain(listener).empty());
    EXPECT_EQ(SendRaw(socketPath, EncodeHandOver("/p/Film.qvproj")), 1) << "our own uid still gets through";
}

// A first window that is stopped accepts nothing: the second start gives up after its timeout and runs on
// its own, without taking the socket over.
TEST(SingleInstance, AStoppedListenerIsGivenUpOn) {
    TempDir dir;
    const std::string socketPath = dir.path() + "/instance-test.sock";
    // The child reports through this pipe once its listener is up. Stopped any earlier, it might
    // have no socket yet, and the claim below would simply start listening.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        InstanceListener listener;
        const char ok = listener.Start(socketPath, nullptr) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        // Keeps the listener alive and the child out of the rest of the test program until the
        // parent kills it.
        for (;;) pause();
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(kill(first, SIGSTOP), 0);
    // The signal is delivered on its own time: until the child has stopped, its listener may still answer.
    int stopped = 0;
    // WUNTRACED makes waitpid return when the child stops, not just when it ends.
    ASSERT_EQ(waitpid(first, &stopped, WUNTRACED), first);
    ASSERT_TRUE(WIFSTOPPED(stopped));
    InstanceListener second;
    const auto start = std::chrono::steady_clock::now();
    // The kernel can still complete a connection to a stopped process, but no answer follows. The
    // claim therefore has to give up by its own limit of 5 seconds, hence the bounds of 4 and 6
    // below.
    const InstanceRole role = ClaimInstance(socketPath, "/p/Film.qvproj", second, nullptr, 5s);
    const auto waited = std::chrono::steady_clock::now() - start;
    // SIGKILL also ends a stopped process. Cleaning up before the checks means that no result can
    // leave the child behind.
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(role, InstanceRole::OnItsOwn);
    EXPECT_FALSE(second.Running());
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 6s);
}

// Two starts with a project path at the same moment: one listens, the other hands its path to it.
TEST(SingleInstance, TwoStartsAtOnceLeaveOneListener) {
    TempDir dir;
    // Which start wins depends on timing, so the race is run 20 times, each with a socket path of
    // its own.
    for (int round = 0; round < 20; ++round) {
        const std::string socketPath = dir.path() + "/instance-" + std::to_string(round) + ".sock";
        InstanceListener listeners[2];
        InstanceRole roles[2] = {};
        // A starting gate: each thread counts itself off and spins until both have, so the two
        // claims begin as close together as possible.
        std::atomic<int> waiting{2};
        std::vector<std::thread> starts;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes it. The rest is captured by
            // reference, which holds because the threads are joined before the round ends.
            starts.emplace_back([&, i] {
                --waiting;
                while (waiting.load() > 0) {
                }
                // Each thread writes only its own role and listener, so no lock is needed; the
                // results are read after the join.
                roles[i] = ClaimInstance(socketPath, "/p/Start" + std::to_string(i) + ".qvproj", listeners[i],
                                         nullptr, 5s);
            });
        }
        for (std::thread& start : starts) start.join();
        // If the first isn't listening, the second is assumed to be, and the next line checks
        // that. With roles HandedOver and Listening, the index is 1 and listeners[1] must hold
        // just /p/Start0.qvproj.
        const int listening = roles[0] == InstanceRole::Listening ? 0 : 1;
        ASSERT_EQ(roles[listening], InstanceRole::Listening) << round;
        ASSERT_EQ(roles[1 - listening], InstanceRole::HandedOver) << round;
        EXPECT_FALSE(listeners[1 - listening].Running());
        EXPECT_EQ(Drain(listeners[listening]),
                  std::vector<std::string>{"/p/Start" + std::to_string(1 - listening) + ".qvproj"});
    }
}
