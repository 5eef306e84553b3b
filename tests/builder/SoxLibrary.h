#pragma once
// The small library folder that sox writes for the real-file builder tests ("main": a door slam, a room
// tone, rain, a rumble, a sizzle and a whoosh with one swell; "takes": three clicks in digital silence),
// scanned and analysed by the library's own scan into a LibraryManager. A test process writes and scans it
// once; every test gets its own copy of the scanned libraries.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "support/TempDir.h"

namespace sox_library {

inline bool SoxAvailable() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

struct SoxFile {
    const char* folder;
    const char* name;
    int channels;
    const char* effects;
};

inline constexpr SoxFile kFiles[] = {
    {"main", "door_slam_01.wav", 1, "synth 0.55 whitenoise fade q 0.001 0.55 0.5 pad 0.05 0"},
    {"main", "wind_room_tone_bg.wav", 2, "synth 8 pinknoise lowpass 1200 vol 0.5"},
    {"main", "rain_loop.wav", 1, "synth 1.5 whitenoise highpass 1500 vol 0.4"},
    {"main", "low_rumble.wav", 1, "synth 3 brownnoise lowpass 150"},
    {"main", "bright_sizzle.wav", 1, "synth 2 whitenoise highpass 7000 vol 0.6"},
    // 10 s, silent but for one band-passed swell from 5.5 s to 8.5 s that peaks at 7 s.
    {"main", "whoosh_swell_01.wav", 1, "synth 3 whitenoise bandpass 2000 800 fade h 1.5 3 1.5 pad 5.5 1.5"},
    // Three decaying clicks 0.4 s apart in digital silence (at 0.1, 0.5 and 0.9 s).
    {"takes", "debris_clicks_takes.wav", 1, "synth 0.08 whitenoise fade q 0.001 0.08 0.07 pad 0.1 0.22 repeat 2"},
};

// Scans `root`/`folder` into `library` under the name `folder`.
inline void ScanInto(LibraryManager& library, const std::string& root, const std::string& folder) {
    ScanRequest request;
    request.manager = &library;
    request.folder = NormaliseScanFolder(root + "/" + folder);
    request.name = folder;
    request.maxWorkers = 2;
    library.scanning.store(1);
    ScanLibraryFolder(request);
    std::lock_guard<std::mutex> lock(library.scanMutex);
    for (LibraryIndex& index : library.finishedScans) library.libraries.push_back(std::move(index));
    library.finishedScans.clear();
}

// Writes the files under `root` and scans both folders into `library` (call with ASSERT_NO_FATAL_FAILURE).
inline void WriteAndScan(const std::string& root, LibraryManager& library) {
    for (const char* folder : {"main", "takes"}) std::filesystem::create_directories(root + "/" + folder);
    for (const SoxFile& f : kFiles) {
        const std::string path = root + "/" + f.folder + "/" + f.name;
        const std::string command = "sox -R -n -r 48000 -b 16 -c " + std::to_string(f.channels) + " '" + path + "' " +
                                    f.effects + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    ScanInto(library, root, "main");
    ScanInto(library, root, "takes");
    ASSERT_EQ(library.libraries.size(), 2u);
    ASSERT_EQ(library.libraries[0].files.size(), 6u);
    ASSERT_EQ(library.libraries[1].files.size(), 1u);
}

// The two libraries as WriteAndScan leaves them, written and scanned into a folder of the test process the
// first time, copied into `library` (which holds no library) every time.
inline void WriteAndScanOnce(LibraryManager& library) {
    static TempDir root;
    static std::vector<LibraryIndex> scanned;
    if (scanned.empty()) {
        LibraryManager first;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(root.path(), first));
        scanned = first.libraries;
    }
    library.libraries = scanned;
}

}  // namespace sox_library
