#pragma once
// The list of missing source files the Library tab shows.

#include <cstdint>
#include <string>

// One identity whose file is missing.
struct MissingSource {
    std::string id;           // the identifier whose file is missing
    std::string lastPath;     // the last path the project's records stored for it
    std::string displayName;  // file-name part of lastPath, "(unknown file)" when empty
    int32_t eventCount = 0;   // distinct events that refer to it
    int32_t libraryCount = 0; // libraries holding a record with that identifier
};
