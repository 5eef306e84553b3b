#pragma once
// What the update check found.

#include <string>
#include <vector>

struct UpdateInfo {
    std::string version;             // the release's version text
    std::string url;                 // the page or file to open for the update
    std::string date;                // as the manifest gives it
    std::vector<std::string> notes;  // in manifest order
};
