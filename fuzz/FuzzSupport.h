#pragma once
// What every fuzz target shares: a private folder for the whole process, which is also the home folder the
// program's own files would go to (preferences, documents, recent projects), so a run never touches the
// user's; and the writing of one input to a file in it for readers that take a path.
//
// Each target defines LLVMFuzzerTestOneInput and calls FuzzFolder() (or WriteFuzzInput) from it; the first
// call makes the folder and points HOME and the XDG folders into it, and the folder is removed at exit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The process's private folder (absolute, canonical). Ends the process when none can be made.
const std::string& FuzzFolder();

// Replaces FuzzFolder()/<name> with `size` bytes of `data` and returns its path. Ends the process when the
// file cannot be written (a reader would otherwise be fuzzed on a stale or missing file).
std::string WriteFuzzInput(const char* name, const uint8_t* data, size_t size);

// The input as text (the bytes as they are, zeros included).
inline std::string_view FuzzText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
