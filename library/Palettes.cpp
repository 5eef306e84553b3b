/*
 * Builds a palette as an ordinary library held in memory, and takes a library back out of the
 * manager's list along with its index file. Saving first reduces the paths to distinct ones, then
 * copies or analyses each into a local LibraryIndex, and touches the manager only once that
 * library is complete, so an early return changes nothing. Removing works the other way round: the
 * index file goes first and the list entry last, so a failed deletion leaves the list as it was.
 * Both end by marking keywords and channel information dirty and rebuilding the interpretation map
 * from the changed list.
 */
#include "library/Palettes.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "library/ChannelInterpretation.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "library/LibrarySummaries.h"
#include "library/MultiMono.h"
#include "library/SoundFileAnalysis.h"
#include "model/TextHelpers.h"

namespace fs = std::filesystem;

namespace {

void SetStatus(std::string* status, std::string text) {
    if (status != nullptr) *status = std::move(text);
}

// The longest prefix of at most maxBytes that does not end inside a UTF-8 sequence.
size_t Utf8Prefix(const std::string& text, size_t maxBytes) {
    // Past this test text.size() exceeds maxBytes, so text[cut] is a valid read. Bytes of the form
    // 10xxxxxx continue a character: with "aé" (61 C3 A9) and maxBytes 2, text[2] is A9, so cut
    // steps back to 1 and the whole "é" is dropped.
    if (text.size() <= maxBytes) return text.size();
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// The name a palette gets before it is made unique.
std::string PaletteBaseName(const std::string& namingPath) {
    if (namingPath.empty()) return "Palette";
    std::string stem = fs::path(namingPath).stem().string();
    if (stem.empty()) return "Palette";
    stem.resize(Utf8Prefix(stem, kMaxLibraryNameBytes - 24));  // room for " Palette" and a " N" suffix
    std::string name = stem + " Palette";
    // The stem comes from a file name, which may hold characters a library name does not allow;
    // such a stem is given up as a whole, not repaired.
    return IsValidLibraryName(name) ? name : std::string("Palette");
}

}  // namespace

int32_t SavePalette(LibraryManager& manager, const std::vector<std::string>& paths, const std::string& namingPath,
                    const std::string& explicitName, std::string* status) {
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const std::string& path : paths) {
        // The set decides what is new and the vector keeps the order of first appearance, so A, B,
        // A gives A, B. The palette's records follow that order.
        if (!path.empty() && seen.insert(path).second) unique.push_back(path);
    }
    if (unique.empty()) return 0;
    // Text the user typed names a file in the index folder, so it must be a name that stays there.
    if (!explicitName.empty() && (!IsValidLibraryName(explicitName) || explicitName.size() > kMaxLibraryNameBytes - 8)) {
        SetStatus(status, "A palette name cannot be empty or hold '/' or control characters");
        return 0;
    }

    // The map points into the manager's own records, so it holds only while the library list is
    // unchanged; appending the palette below may move them. When several libraries hold one path,
    // the last of them supplies the record.
    std::unordered_map<std::string, const LibraryFile*> indexed;
    for (const LibraryIndex& library : manager.libraries) {
        for (const LibraryFile& record : library.files) indexed[record.path] = &record;
    }

    LibraryIndex palette;
    palette.name = UniqueLibraryName(manager.libraries, explicitName.empty() ? PaletteBaseName(namingPath) : explicitName);
    palette.savedPalette = 1;
    palette.scanned = static_cast<int64_t>(std::time(nullptr));
    AnalysisScratch scratch;
    for (const std::string& path : unique) {
        std::error_code ec;
        const bool exists = fs::exists(path, ec);
        // A missing file is simply skipped, but any other error means its existence is unknown,
        // and the save stops so that the palette does not silently lose that file.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            // Nothing has changed yet; the list stays as it was.
            SetStatus(status, "Could not check " + PrintablePath(path) + ": " + ec.message());
            return 0;
        }
        if (!exists) continue;
        const auto known = indexed.find(path);
        if (known != indexed.end()) {
            palette.files.push_back(*known->second);
            continue;
        }
        LibraryFile record;
        if (AnalyseSoundFile(path, &record, &scratch)) palette.files.push_back(std::move(record));
    }
    if (palette.files.empty()) return 0;

    // Copied records still carry the group fields of the library they came from. If only
    // Rain_L.wav was picked, its group would name siblings this palette lacks, so the grouping is
    // made afresh.
    GroupMultiMonoSiblings(palette);
    SummariseLibrary(palette);
    manager.libraries.push_back(std::move(palette));
    manager.keywordsDirty = 1;
    manager.channelInfoDirty = 1;
    RebuildInterpretationMap(manager.libraries);
    const LibraryIndex& saved = manager.libraries.back();
    const std::string indexPath = LibraryIndexPath(manager.indexDir, saved.name);
    // A failed write does not undo the palette: it stays in the list and the count is still
    // returned, with only the status telling of the failure.
    if (!indexPath.empty() && !WriteLibraryIndex(saved, indexPath)) {
        SetStatus(status, "The palette could not be written to " + PrintablePath(indexPath));
    }
    return static_cast<int32_t>(manager.libraries.size());
}

bool RemoveLibrary(LibraryManager& manager, int32_t index, uint8_t busy, std::string* status) {
    if (busy != 0 || index < 0 || static_cast<size_t>(index) >= manager.libraries.size()) return false;
    const LibraryIndex& library = manager.libraries[static_cast<size_t>(index)];
    if (ScanHoldsLibrary(manager, library.name)) {
        // The scan's result would bring the library back (and its index file with it).
        SetStatus(status, "Wait for the scan of " + library.name + " to finish");
        return false;
    }
    // This comes before any change to the manager, so the early return on a failed deletion leaves
    // both the list and the scan queue untouched.
    const std::string indexPath = LibraryIndexPath(manager.indexDir, library.name);
    if (!indexPath.empty()) {
        std::error_code ec;
        fs::remove(indexPath, ec);  // a file that is already gone is no error
        if (ec) {
            SetStatus(status, "Could not remove " + PrintablePath(indexPath) + ": " + ec.message());
            return false;
        }
    }
    // `library` refers to an element of the list, so its folder has to be read before the erase
    // below.
    if (!library.folder.empty()) DropWaitingScan(manager, library.folder);
    manager.keywordsDirty = 1;
    manager.channelInfoDirty = 1;
    manager.libraries.erase(manager.libraries.begin() + index);
    RebuildInterpretationMap(manager.libraries);
    return true;
}
