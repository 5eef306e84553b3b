/*
 * Reduces two levels of user choice, per file and per library, to one value per path. The library
 * records are the source and the process-wide map is derived from them, so a change goes into the
 * records first and the map is then rebuilt whole. Lookups see only the map, and a record edited
 * elsewhere stays invisible to them until the next rebuild.
 */
#include "library/ChannelInterpretation.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "library/LibraryIndexFile.h"

namespace {

using InterpretationMap = std::unordered_map<std::string, int32_t>;

// Holds only non-zero interpretations. Readers take the mutex for one lookup; a rebuild only for the swap.
struct InterpretationState {
    std::mutex mutex;
    InterpretationMap map;
};

// The state is created on the first call, which C++ makes safe even when several threads arrive
// together.
InterpretationState& State() {
    static InterpretationState state;
    return state;
}

}  // namespace

const char* ChannelInterpretationLabel(int32_t interpretation) {
    switch (interpretation) {
    case InterpretSurround:
        return "Surround";
    case InterpretDiscrete:
        return "Discrete (multi-mono)";
    case InterpretAmbisonic:
        return "Ambisonic";
    default:
        return "Auto";
    }
}

void RebuildInterpretationMap(const std::vector<LibraryIndex>& libraries) {
    InterpretationMap fresh;
    for (const LibraryIndex& library : libraries) {
        for (const LibraryFile& file : library.files) {
            // An override of 2 beats a library value of 3, but an override of 0 gives way to it:
            // setting a file to Auto there still yields 3.
            const int32_t value = file.interpretOverride != 0 ? file.interpretOverride : library.paletteInterpret;
            if (value != 0) {
                fresh[file.path] = value;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().map.swap(fresh);
    }
    // `fresh` now holds the old map and is freed here, outside the lock.
}

int32_t GetFileChannelInterpretation(const std::string& path) {
    if (path.empty()) {
        return 0;
    }
    InterpretationState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.map.empty()) {
        return 0;
    }
    const auto found = state.map.find(path);
    return found == state.map.end() ? 0 : found->second;
}

bool SetFileInterpretation(std::vector<LibraryIndex>& libraries, const std::string& indexFolder,
                           const std::string& path, int32_t mode, const LibraryIndexWriter& write) {
    if (mode < InterpretAuto || mode > InterpretAmbisonic) {
        return false;
    }
    bool anyChanged = false;
    for (LibraryIndex& library : libraries) {
        bool changed = false;
        for (LibraryFile& file : library.files) {
            // Comparing with the old mode keeps libraries that already agree from being written
            // again.
            if (file.path == path && file.interpretOverride != mode) {
                file.interpretOverride = mode;
                changed = true;
            }
        }
        if (changed && write) {
            const std::string indexFile = LibraryIndexPath(indexFolder, library.name);
            if (!indexFile.empty()) write(indexFile, library);
        }
        anyChanged = anyChanged || changed;
    }
    // One rebuild after the loop is enough, and it must see every library's new records because
    // the same path can occur in several.
    if (anyChanged) {
        RebuildInterpretationMap(libraries);
    }
    return anyChanged;
}
