#pragma once
// Starting other programs without a shell: the program is looked up on PATH and gets the argument vector
// exactly as given, so no text is ever parsed by a shell.

#include <cstddef>
#include <string>
#include <vector>

struct ProcessOutput {
    bool started = false;        // the program was found and started
    int exitCode = -1;           // its exit status; -1 when it did not start or was ended by a signal
    std::string standardOutput;  // what it wrote to stdout, at most the requested number of bytes
};

// Runs args[0] with args as its argument vector, stdin from /dev/null, stdout captured through a pipe and
// stderr inherited, and waits for it to end. Blocks the calling thread for as long as the program runs.
ProcessOutput RunProcess(const std::vector<std::string>& args, size_t maxOutput = 64 * 1024);

// Starts args[0] the same way without waiting; a background thread collects its exit status so it leaves
// no zombie. Returns whether it started.
bool StartProcess(const std::vector<std::string>& args);
