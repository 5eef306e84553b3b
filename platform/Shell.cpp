/*
 * Builds argument vectors for xdg-open and dbus-send and starts them through platform/Process.h.
 * Opening a target checks it first and starts the program without waiting for its end. Showing an
 * item runs on a detached thread, because it needs the exit code of the first program to decide
 * whether to start the second; a counter under a mutex tracks these threads so that
 * WaitForShowInFolder can block until none is left.
 */
#include "platform/Shell.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "model/AppFolders.h"
#include "model/TextHelpers.h"
#include "platform/Process.h"

namespace {

// The Show-in-folder workers still running (each starts dbus-send, then maybe xdg-open).
std::mutex gShowMutex;
std::condition_variable gShowIdle;
int gShowRunning = 0;

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return {};
    return absolute.lexically_normal().string();
}

}  // namespace

std::optional<std::vector<std::string>> OpenArguments(const std::string& target) {
    if (target.empty() || target[0] == '-' || HasControlBytes(target)) return std::nullopt;
    if (StartsWithIgnoringCase(target, "https://") || StartsWithIgnoringCase(target, "http://")) {
        const size_t hostStart = target.find("://") + 3;
        if (hostStart >= target.size()) return std::nullopt;
        return std::vector<std::string>{"xdg-open", target};
    }
    std::error_code error;
    if (!std::filesystem::exists(target, error)) return std::nullopt;
    // An absolute path starts with "/", so xdg-open can take it neither for an option nor for an address.
    std::string absolute = AbsolutePath(target);
    if (absolute.empty() || absolute[0] != '/') return std::nullopt;
    return std::vector<std::string>{"xdg-open", std::move(absolute)};
}

bool OpenPathOrUrl(const std::string& target) {
    const std::optional<std::vector<std::string>> args = OpenArguments(target);
    if (!args) {
        std::fprintf(stderr, "[platform] refused to open \"%s\"\n", PrintablePath(target).c_str());
        return false;
    }
    if (!StartProcess(*args)) {
        std::fprintf(stderr, "[platform] could not start xdg-open\n");
        return false;
    }
    return true;
}

std::string FileUri(const std::string& absolutePath) { return "file://" + PercentEncodePath(absolutePath); }

std::vector<std::string> ShowItemsArguments(const std::string& absolutePath) {
    std::string items = "array:string:";
    items.append(FileUri(absolutePath));
    // --print-reply makes dbus-send wait for the answer, so a missing file manager shows in its exit code.
    return {"dbus-send",
            "--session",
            "--print-reply",
            "--reply-timeout=5000",
            "--dest=org.freedesktop.FileManager1",
            "--type=method_call",
            "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1.ShowItems",
            std::move(items),
            "string:"};
}

void ShowInExplorer(const std::string& path) {
    const std::string absolute = AbsolutePath(path);
    if (absolute.empty() || HasControlBytes(absolute)) return;
    {
        // Counted before the thread exists, so a WaitForShowInFolder called right after this
        // function returns cannot miss it.
        std::lock_guard<std::mutex> lock(gShowMutex);
        ++gShowRunning;
    }
    // `absolute` is copied into the thread, which outlives this call.
    std::thread([absolute] {
        // Counted out after the last program it starts has ended, whichever way it ends.
        struct Finished {
            ~Finished() {
                {
                    std::lock_guard<std::mutex> lock(gShowMutex);
                    --gShowRunning;
                }
                gShowIdle.notify_all();
            }
        } finished;
        const ProcessOutput reply = RunProcess(ShowItemsArguments(absolute));
        // A dbus-send that could not start, or that failed, falls through to opening the parent
        // folder.
        if (reply.started && reply.exitCode == 0) return;
        RunProcess({"xdg-open", ParentFolder(absolute)});
    }).detach();
}

void WaitForShowInFolder() {
    std::unique_lock<std::mutex> lock(gShowMutex);
    // The count is checked under the mutex before sleeping, so this returns at once when nothing
    // runs, and a wake-up with workers left goes back to waiting.
    gShowIdle.wait(lock, [] { return gShowRunning == 0; });
}
