// `quorvane`, the program as the desktop entry and the terminal start it. A second start on a display
// where a window already runs only hands its project path over, and that must be quick: this small
// program does it without loading the window program's libraries (window system, graphics, sound,
// video). Otherwise it becomes the window program that lies beside it, by exec: the same process and
// pid, the same arguments.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SingleInstance.h"

#ifndef QV_WINDOW_PROGRAM
#error "QV_WINDOW_PROGRAM names the window program's file"
#endif

namespace {

// The window program in this executable's own folder (the build folder, or lib/quorvane of an
// installation, which bin/quorvane links to); empty when /proc/self/exe cannot be read.
std::string WindowProgramPath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) {
            std::string path(buffer.data(), static_cast<size_t>(n));
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos) return {};
            return path.substr(0, slash + 1) + QV_WINDOW_PROGRAM;
        }
        if (buffer.size() >= (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Whether the window program must start as a window of its own: the running window was asked already.
    bool onItsOwn = argc > 1 && std::strcmp(argv[1], kOnItsOwnOption) == 0;
    const int firstArgument = onItsOwn ? 2 : 1;
    if (!onItsOwn) {
        const std::string projectPath = ExtractProjectPath(argc, argv);
        std::string error;
        // Without a private folder the window program says why and runs without hand-overs.
        const std::string folder = projectPath.empty() ? std::string() : InstanceFolder(&error);
        if (!folder.empty()) {
            switch (HandOverProjectPath(InstanceSocketPath(folder), projectPath, kHandOverAnswerTimeout)) {
            case HandOverResult::Taken:
                return 0;
            case HandOverResult::NoListener:
                // The window program claims the socket under the lock: another start may be quicker.
                break;
            case HandOverResult::Refused:
            case HandOverResult::NoAnswer:
                onItsOwn = true;
                break;
            }
        }
    }

    std::string window = WindowProgramPath();
    if (window.empty()) {
        std::fprintf(stderr, "quorvane: cannot find %s: /proc/self/exe does not name this program\n",
                     QV_WINDOW_PROGRAM);
        return 1;
    }
    std::string option = kOnItsOwnOption;
    std::vector<char*> args = {window.data()};
    if (onItsOwn) args.push_back(option.data());
    for (int i = firstArgument; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(window.c_str(), args.data());
    std::fprintf(stderr, "quorvane: cannot start %s: %s\n", window.c_str(), std::strerror(errno));
    return 1;
}
