#pragma once
// What a shell command prints to its standard output, for tests that check files with outside tools
// (ffmpeg, mediainfo, the AAF reader ...). The command decides where its error stream goes.

#include <cstdio>
#include <string>

// Runs `command` with /bin/sh and returns its standard output; empty when it could not be started.
inline std::string CommandOutput(const std::string& command) {
    std::string output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}
