#include <gtest/gtest.h>
#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Shell.h"
#include "support/TempDir.h"

namespace {

// A private session bus (Debian's dbus-daemon) for one test; the process's DBUS_SESSION_BUS_ADDRESS points
// at it while the object lives.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The daemon is told to print its address on descriptor 1, so that descriptor has to
            // be the pipe before exec.
            dup2(out[1], 1);
            close(out[0]);
            // With --nofork the daemon keeps the pid of this child, which the destructor signals
            // and waits for.
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
            _exit(127);
        }
        // While the parent held this end open, a daemon that failed to start would leave the read
        // loop below waiting forever instead of reaching end of file.
        close(out[1]);
        char buffer[512];
        std::string text;
        // The address may arrive in pieces, so reading goes on until its newline or the end of the
        // pipe.
        while (text.find('\n') == std::string::npos) {
            const ssize_t n = read(out[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        address_ = text.substr(0, text.find('\n'));
        const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Remembered apart from the value, so that a variable that was unset is unset again and
        // not left as an empty string.
        hadAddress_ = before != nullptr;
        if (before) savedAddress_ = before;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        if (hadAddress_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string savedAddress_;
    bool hadAddress_ = false;
};

// A small stand-in for the file manager: owns org.freedesktop.FileManager1 on the bus, records the items
// of each ShowItems call and answers it.
class FileManagerStandIn {
public:
    explicit FileManagerStandIn(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection belongs to this object alone. libdbus doesn't let users close a
        // shared one, as the destructor does here.
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (!connection_ || !dbus_bus_register(connection_, &error)) return;
        // Without queueing, the request fails at once if the name is taken, and owned() then
        // reports false.
        owned_ = dbus_bus_request_name(connection_, "org.freedesktop.FileManager1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                       &error) == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        dbus_error_free(&error);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FileManagerStandIn() {
        // The order matters: Serve uses the connection, so the thread has to end before it is
        // closed and released.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    bool owned() const { return owned_; }
    std::vector<std::string> Items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

private:
    void Serve() {
        // The 100 ms limit bounds how long a stop request can go unnoticed. The call returns false
        // once the connection is lost, which also ends the loop.
        while (!stop_ && dbus_connection_read_write(connection_, 100)) {
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                if (dbus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems")) {
                    DBusMessageIter args;
                    DBusMessageIter array;
                    if (dbus_message_iter_init(message, &args) &&
                        dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
                        dbus_message_iter_recurse(&args, &array);
                        while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
                            const char* item = nullptr;
                            // The text belongs to the message, so it is copied into items_ before
                            // the message is released.
                            dbus_message_iter_get_basic(&array, &item);
                            std::lock_guard<std::mutex> lock(mutex_);
                            items_.emplace_back(item);
                            dbus_message_iter_next(&array);
                        }
                    }
                    DBusMessage* reply = dbus_message_new_method_return(message);
                    // This only queues the reply; the next read_write call sends it. The items are
                    // stored by then, so a caller that has its answer can rely on Items() being
                    // complete.
                    dbus_connection_send(connection_, reply, nullptr);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(message);
            }
        }
    }

    DBusConnection* connection_ = nullptr;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> items_;
};

// Puts a stand-in "xdg-open" first on PATH that writes its argument to a file.
class RecordingXdgOpen {
public:
    RecordingXdgOpen() {
        dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + dir_.path() + "/opened'\n", true);
        const char* path = std::getenv("PATH");
        saved_ = path ? path : "";
        // The old PATH stays behind the new folder, so other programs are still found.
        setenv("PATH", (dir_.path() + "/bin:" + saved_).c_str(), 1);
    }
    ~RecordingXdgOpen() { setenv("PATH", saved_.c_str(), 1); }
    // Gives an empty string when the script has not run, because the file can't be opened and the
    // line stays empty.
    std::string Opened() const {
        std::ifstream in(dir_.path() + "/opened");
        std::string line;
        std::getline(in, line);
        return line;
    }

private:
    TempDir dir_;
    std::string saved_;
};

}  // namespace

TEST(ShowInFolderOnTheBus, TheFileManagerGetsTheFilesUriAndWithoutOneTheFolderIsOpened) {
    TempDir dir;
    const std::string file = dir.Write("Reel 3/take, 1.wav", "x");
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    RecordingXdgOpen xdgOpen;
    {
        // Limited to the inner block: its destructor closes the connection, which frees the name
        // while the bus itself keeps running for the second call.
        FileManagerStandIn fileManager(bus.address());
        ASSERT_TRUE(fileManager.owned());
        ShowInExplorer(file);
        // Done once its programs have ended (dbus-send, and xdg-open had the file manager not answered).
        WaitForShowInFolder();
        EXPECT_EQ(fileManager.Items(), std::vector<std::string>{"file://" + dir.path() + "/Reel%203/take%2C%201.wav"});
        EXPECT_EQ(xdgOpen.Opened(), "") << "the file manager answered: nothing else is opened";
    }
    // Nobody owns the name now: the folder goes to xdg-open.
    ShowInExplorer(file);
    // The environment the worker's programs are started with is put back only after they have ended.
    WaitForShowInFolder();
    // The fallback gets the containing folder as a plain path, with its space unencoded.
    EXPECT_EQ(xdgOpen.Opened(), dir.path() + "/Reel 3");
}
