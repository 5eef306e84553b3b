// The window program, `quorvane-window`. The launcher `quorvane` (app/Launcher.cpp) starts it with the
// user's arguments after it has tried to hand a project path to a running window.
#include <cstring>

#include "app/Startup.h"
#include "platform/SingleInstance.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kOnItsOwnOption) == 0) {
        // The launcher asked the running window in vain: ask no more, and leave the option out.
        StartOnItsOwn();
        argv[1] = argv[0];
        return QuorvaneMain(argc - 1, argv + 1);
    }
    return QuorvaneMain(argc, argv);
}
