#pragma once
// The in-memory records of the sound library: one LibraryIndex per indexed folder or saved palette.

#include <cstdint>
#include <string>
#include <vector>

struct LibraryIndex {
    std::string folder;                      // the folder that was scanned, as the user chose it
    std::string name;                        // the stem of its index file
    uint8_t enabled = 1;                     // its files are offered to the builder
    int32_t trackGroup = -1;                 // track group 0..2 its files are restricted to; -1 every group
    std::vector<std::string> previousNames;  // earlier names, newest last
};
