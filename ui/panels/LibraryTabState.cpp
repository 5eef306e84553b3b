/*
 * Turns clicks, typed names, dropped folders and finished searches into changes of the library
 * list, the selection and the project, and works out the texts and figures shown for them.
 * Selection, rename target and cached row profiles name a library by its position in
 * manager.libraries, while the display order is a separate list of such positions, so a removal
 * has to renumber what it leaves behind. Saving a palette takes two steps: GatherSaveGroups fills
 * four parallel group lists, then SaveCheckedGroups uses and clears them. A folder search for
 * missing files runs on the shared job slot, and TakeFinishedFolderSearch later hands its result
 * to ApplyRelinkOutcome, which updates library records, project paths and the missing list in that
 * order.
 */
#include "ui/panels/LibraryTabState.h"

// [SECTION] Status and rows
// [SECTION] Selection
// [SECTION] Save palette
// [SECTION] Spectral coverage
// [SECTION] Dropped folders and removal
// [SECTION] Rename, layout and grouping
// [SECTION] Missing sources

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/Jobs.h"
#include "builder/RenderCache.h"
#include "library/AudioFiles.h"
#include "library/ChannelInterpretation.h"
#include "library/FileIdentity.h"
#include "library/KeywordVocabulary.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryRecords.h"
#include "library/LibraryScan.h"
#include "library/MissingSources.h"
#include "library/MultiMono.h"
#include "library/Palettes.h"
#include "library/Relink.h"
#include "library/RelinkedPaths.h"
#include "model/Event.h"
#include "model/Project.h"
#include "presets/PresetLists.h"

namespace fs = std::filesystem;

namespace {

const char* PluralS(int64_t count) { return count == 1 ? "" : "s"; }

// Changes A to Z alone and ignores the locale, so the bytes of a multi-byte UTF-8 letter pass
// through unharmed.
unsigned char LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Folds ASCII letters alone: "Metal" equals "METAL", but accented letters that differ in case
// still count as different.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(static_cast<unsigned char>(a[i])) != LowerAscii(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// A path made of slashes alone comes back empty, which TakeDroppedFolders relies on to skip it.
std::string StripTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Row state uses -1 for "no library", and a remembered position can lie past the end of a
// shortened list; both are turned away here.
bool ValidIndex(const std::vector<LibraryIndex>& libraries, int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < libraries.size();
}

// Writes a library's index file when the manager keeps index files; a failure is shown by the frame.
void WriteIndexIfKept(LibraryManager& manager, const LibraryIndex& library) {
    WriteManagedLibraryIndex(manager, library);
}

}  // namespace

LibraryTabState& GetLibraryTabState() {
    // Built on the first call and kept until the program ends, so every caller shares one state.
    static LibraryTabState state;
    return state;
}

void SetLibraryStatus(LibraryTabState& state, std::string_view text, double now) {
    state.statusText.Set(text);
    state.statusTime = now;
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Status and rows

std::vector<int32_t> SortedLibraryOrder(const std::vector<LibraryIndex>& libraries) {
    // The libraries themselves stay where they are and only their positions are sorted, because
    // the selection and the rename target refer to those positions.
    std::vector<int32_t> order(libraries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    // The stable sort leaves libraries whose names compare equal in list order, so such rows don't
    // swap places between calls.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return LibraryNameLess(libraries[static_cast<size_t>(a)].name, libraries[static_cast<size_t>(b)].name);
    });
    return order;
}

// Groups digits by dividing and padding: 1234567 gives 1, then 1234567 / 1000 % 1000 = 234, then
// 567, so "1,234,567 files". The %03 padding keeps inner zeros, as in "1,005 files". The singular
// can occur only below 1000, so only that branch asks PluralS.
std::string LibraryFileCountText(int64_t count) {
    char text[48];
    if (count < 1000) {
        std::snprintf(text, sizeof(text), "%lld file%s", static_cast<long long>(count), PluralS(count));
    } else if (count < 1000000) {
        std::snprintf(text, sizeof(text), "%lld,%03lld files", static_cast<long long>(count / 1000),
                      static_cast<long long>(count % 1000));
    } else {
        std::snprintf(text, sizeof(text), "%lld,%03lld,%03lld files", static_cast<long long>(count / 1000000),
                      static_cast<long long>(count / 1000 % 1000), static_cast<long long>(count % 1000));
    }
    return text;
}

// Scales the summed band energies so that the strongest band becomes 1: sums of 2, 4, 1, 0 and 0
// give 0.5, 1, 0.25, 0 and 0. A library without files or without energy gives five zeros.
std::array<float, 5> LibraryBandProfile(const LibraryIndex& library) {
    std::array<double, 5> sums = {};
    for (const LibraryFile& file : library.files) {
        for (size_t b = 0; b < 5; ++b) sums[b] += static_cast<double>(file.bandEnergy[b]);
    }
    std::array<float, 5> profile = {};
    if (library.files.empty()) return profile;
    const double largest = *std::max_element(sums.begin(), sums.end());
    // Written as a negation so that a NaN maximum ends here too, along with the zero that would
    // otherwise be a divisor.
    if (!(largest > 0.0)) return profile;
    // The means share the divisor, so the ratio of the sums is the ratio of the means.
    for (size_t b = 0; b < 5; ++b) profile[b] = static_cast<float>(sums[b] / largest);
    return profile;
}

const std::array<float, 5>& CachedBandProfile(LibraryTabState& state, const std::vector<LibraryIndex>& libraries,
                                              int32_t index) {
    // Profiles are stored by library position. The caller must pass a valid index, since nothing
    // here checks it, and must not keep the returned reference across a change in the number of
    // libraries, because this resize can move the storage.
    if (state.rowProfiles.size() != libraries.size()) state.rowProfiles.resize(libraries.size());
    LibraryTabState::RowProfile& cached = state.rowProfiles[static_cast<size_t>(index)];
    const LibraryIndex& library = libraries[static_cast<size_t>(index)];
    // The address and length of the file list stand in for its content. After a removal shifts the
    // libraries, the entry at a position sees another list's address and is computed anew.
    if (cached.files != library.files.data() || cached.count != library.files.size()) {
        cached.files = library.files.data();
        cached.count = library.files.size();
        cached.profile = LibraryBandProfile(library);
    }
    return cached.profile;
}

float LibraryBandBarHeight(float value) { return std::max(1.5f, 14.0f * value); }

// ---------------------------------------------------------------------------------------------------
// [SECTION] Selection

void SelectLibraryRow(AppState& app, int32_t index) {
    // A negative index empties the selection and leaves a negative anchor, which
    // SelectLibraryRange reads as "no anchor".
    app.librarySelection.clear();
    if (index >= 0) app.librarySelection.insert(index);
    app.librarySelectionAnchor = index;
}

// Selects what lies between the anchor and the clicked row as displayed, not by library number.
// With the order 2, 0, 3, 1, anchor 0 and a click on 1, the rows at places 1 to 3 are taken, which
// selects libraries 0, 3 and 1. The anchor stays put, so a further range click stretches or
// shrinks from the same row.
void SelectLibraryRange(AppState& app, int32_t index, const std::vector<int32_t>& order) {
    const int32_t anchor = app.librarySelectionAnchor;
    const auto anchorAt = std::find(order.begin(), order.end(), anchor);
    const auto indexAt = std::find(order.begin(), order.end(), index);
    // Without an anchor that is still displayed there is no range, so the click acts as a plain
    // one and sets a new anchor.
    if (anchor < 0 || anchorAt == order.end() || indexAt == order.end()) {
        SelectLibraryRow(app, index);
        return;
    }
    // The clicked row may lie above or below the anchor, so the two ends are put in order first.
    // Neither is the end iterator after the check above, which makes high + 1 a valid bound that
    // includes the last row.
    const auto [low, high] = std::minmax(anchorAt, indexAt);
    app.librarySelection.clear();
    app.librarySelection.insert(low, high + 1);
}

void ToggleLibraryRow(AppState& app, int32_t index) {
    if (app.librarySelection.erase(index) != 0) return;  // removed: the anchor stays
    app.librarySelection.insert(index);
    app.librarySelectionAnchor = index;
}

// The clicked library always takes the new value; the others follow only when it belongs to a
// selection of two or more. With 1 and 3 selected, a click on 3 changes both, while a click on 5
// changes 5 alone and leaves the selected ones as they are.
void ApplyEnabledToSelection(AppState& app, std::vector<LibraryIndex>& libraries, int32_t index, uint8_t enabled) {
    if (ValidIndex(libraries, index)) libraries[static_cast<size_t>(index)].enabled = enabled;
    if (app.librarySelection.count(index) == 0 || app.librarySelection.size() < 2) return;
    for (const int32_t other : app.librarySelection) {
        if (ValidIndex(libraries, other)) libraries[static_cast<size_t>(other)].enabled = enabled;
    }
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Save palette

const std::set<std::string, std::less<>>& UnassignedNameWords() {
    // Entries must be lower case, because FileNameTokens lowers its tokens before
    // UnassignedGroupName looks them up here; a word with a capital would never match.
    static const std::set<std::string, std::less<>> words = {
        "ambience", "ambient", "atmos", "room", "space", "outdoor", "indoor", "city", "nature", "crash",
        "smash", "shatter", "break", "glass", "ceramic", "collapse", "design", "synth", "processed", "morph",
        "texture", "pad", "drone", "tone", "abstract", "explosion", "explode", "boom", "blast", "detonate",
        "bomb", "fire", "flame", "burn", "torch", "ignite", "ember", "foley", "footstep", "cloth",
        "body", "movement", "rustle", "gun", "shot", "rifle", "pistol", "shotgun", "bullet", "muzzle",
        "firearm", "hit", "impact", "punch", "slam", "thud", "thump", "knock", "strike", "stomp",
        "kick", "mechanical", "machine", "motor", "engine", "gear", "hydraulic", "servo", "robot", "metal",
        "clang", "ring", "scrape", "grind", "chain", "iron", "steel", "whoosh", "swoosh", "swish",
        "flyby", "passby", "rush", "wind", "gust", "sweep", "scifi", "laser", "zap", "beam",
        "plasma", "energy", "electric", "spark", "strain", "creak", "stress", "tension", "bend", "warp",
        "water", "splash", "drip", "rain", "ocean", "wave", "stream", "pour", "bubble", "wood",
        "timber", "branch", "crack", "snap", "plank", "door", "hinge", "latch", "lock", "handle",
        "alarm", "bell", "buzz", "click", "beep", "siren", "rock", "stone", "gravel", "dirt",
        "sand", "debris", "thunder", "lightning", "storm", "hail", "ice", "frost", "freeze", "crystal",
        "air", "hiss", "pressure", "vent", "valve", "steam", "gas", "vehicle", "car", "truck",
        "train", "helicopter", "airplane", "boat", "ship", "animal", "bird", "dog", "cat", "horse",
        "insect", "creature", "voice", "scream", "whisper", "breath", "growl", "roar", "sword", "blade",
        "knife", "weapon", "arrow", "shield", "magic", "spell", "shimmer", "glow", "portal", "heal",
        "transition", "riser", "drop", "swell", "stinger", "sting", "whomp", "sub", "dark", "bright",
        "heavy", "light", "deep", "sharp", "soft", "hard", "wet", "dry", "warm", "cold",
        "thin", "thick", "tight", "loose", "fast", "slow", "long", "short", "big", "small",
        "large", "tiny"};
    return words;
}

// Cuts a file name into lower-case words at separators and where a capital follows a small letter.
// "MetalHit_03.wav" gives "metal", "hit" and "wav", with "03" dropped as digits only. A run of
// capitals isn't cut, so "GUNShot" stays one word, "gunshot".
std::vector<std::string> FileNameTokens(std::string_view name) {
    std::vector<std::string> tokens;
    std::string token;
    const auto finish = [&] {
        const bool digitsOnly = std::all_of(token.begin(), token.end(),
                                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
        // Lengths are counted in bytes. An empty token, as between two neighbouring separators,
        // fails the size test and leaves nothing behind.
        if (token.size() >= 2 && token.size() <= 29 && !digitsOnly) {
            for (char& c : token) c = static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
            tokens.push_back(token);
        }
        token.clear();
    };
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (std::string_view(" ()-.[]_").find(c) != std::string_view::npos) {
            finish();
            continue;
        }
        // The test reads the previous character from the name rather than from the token, and the
        // capital itself is then added as the first letter of the next token.
        if (std::isupper(static_cast<unsigned char>(c)) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]))) {
            finish();
        }
        token += c;
    }
    // The last word has no separator after it and would be lost without this call.
    finish();
    return tokens;
}

// Names a group after the three known words that occur most often in its file names.
// "Metal_Hit_01.wav" and "metal_scrape.wav" count metal twice, hit and scrape once, giving "metal,
// hit, scrape". Folder names don't count, and without any known word the name is "Project Sounds".
std::string UnassignedGroupName(const std::vector<std::string>& paths) {
    const auto& known = UnassignedNameWords();
    std::vector<std::pair<std::string, int32_t>> counts;  // in order of first appearance
    for (const std::string& path : paths) {
        const size_t slash = path.find_last_of('/');
        const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                                 : std::string_view(path).substr(slash + 1);
        for (std::string& token : FileNameTokens(name)) {
            if (known.count(token) == 0) continue;
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == token; });
            if (it == counts.end()) {
                counts.emplace_back(std::move(token), 1);
            } else {
                ++it->second;
            }
        }
    }
    if (counts.empty()) return "Project Sounds";
    // Stability matters: words with equal counts stay in order of first appearance, so the same
    // paths in the same order always give the same name.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string joined;
    for (size_t i = 0; i < counts.size() && i < 3; ++i) {
        if (i > 0) joined += ", ";
        joined += counts[i].first;
    }
    return joined;
}

// Puts a sound into the group of its event's recipe, creating the group when its first sound
// arrives. An event index out of range, or an event without a preset name, leads to "Unassigned".
void GroupSoundByRecipe(SaveGroupBuild& build, const std::string& path, int32_t eventIndex) {
    // The insert is also the duplicate test: a path belongs to the first group that claims it, so
    // the order in which the caller offers sounds decides where a shared file ends up.
    if (path.empty() || !build.placed.insert(path).second) return;
    std::string name = "Unassigned";
    if (eventIndex >= 0 && static_cast<size_t>(eventIndex) < build.events.size()) {
        const auto preset = build.events[static_cast<size_t>(eventIndex)].presetName.view();
        if (!preset.empty()) name = std::string(preset);
    }
    LibraryTabState& state = build.state;
    auto found = build.groupIndex.find(name);
    if (found == build.groupIndex.end()) {
        // The new group's position is the list length before the push, so this must come ahead of
        // the push_back calls below. All four lists then grow by one, which keeps one index valid
        // for each of them.
        found = build.groupIndex.emplace(name, static_cast<int32_t>(state.groupNames.size())).first;
        state.groupNames.push_back(name);
        state.groupFiles.emplace_back();
        state.groupCounts.push_back(0);
        state.groupChecked.push_back(true);
    }
    const auto group = static_cast<size_t>(found->second);
    state.groupFiles[group].push_back(path);
    ++state.groupCounts[group];
}

// The four lists share their index, so they are always emptied together.
void ClearSaveGroups(LibraryTabState& state) {
    state.groupNames.clear();
    state.groupFiles.clear();
    state.groupCounts.clear();
    state.groupChecked.clear();
}

// Collects the files of the results first and the pinned files after them, so a pinned file that a
// result already uses stays in that result's group. Returns false when the project offers no file
// at all.
bool GatherSaveGroups(LibraryTabState& state, const Project& project) {
    ClearSaveGroups(state);
    SaveGroupBuild build{state, project.events, {}, {}};
    for (const LayerResult& layer : project.results) {
        // The unreadable mark holds back the layer's own file alone; the three alloy files are
        // still offered, and empty paths drop out in GroupSoundByRecipe.
        if (!layer.unreadable) GroupSoundByRecipe(build, layer.filepath, layer.eventIdx);
        GroupSoundByRecipe(build, layer.alloyMid.filepath, layer.eventIdx);
        GroupSoundByRecipe(build, layer.alloyHigh.filepath, layer.eventIdx);
        GroupSoundByRecipe(build, layer.alloyEnv.filepath, layer.eventIdx);
    }
    for (size_t i = 0; i < project.events.size(); ++i) {
        const Event& event = project.events[i];
        const auto index = static_cast<int32_t>(i);
        // The single pinned file counts only while hasPins is set, whereas the pinnedFiles list
        // below is taken regardless of it.
        if (event.hasPins && !event.pinnedFile.empty()) GroupSoundByRecipe(build, std::string(event.pinnedFile.view()), index);
        for (const std::string& path : event.pinnedFiles) GroupSoundByRecipe(build, path, index);
    }
    bool anyFiles = false;
    for (size_t g = 0; g < state.groupNames.size(); ++g) {
        if (state.groupFiles[g].empty()) continue;
        anyFiles = true;
        // Renaming waits until everything is collected: the name is drawn from the group's full
        // file list, and the build finds the group under "Unassigned" until then.
        if (state.groupNames[g] == "Unassigned") state.groupNames[g] = UnassignedGroupName(state.groupFiles[g]);
    }
    return anyFiles;
}

int32_t CheckedGroupFileCount(const LibraryTabState& state) {
    int32_t total = 0;
    for (size_t g = 0; g < state.groupCounts.size(); ++g) {
        // A group without a check flag counts as unchecked, so lists of unequal length are not
        // read past their end.
        if (g < state.groupChecked.size() && state.groupChecked[g]) total += state.groupCounts[g];
    }
    return total;
}

// One name stands alone, two give "A + B", and from three on the rest is counted: A, B and C give
// "A + 2 more".
std::string PaletteNameFromGroups(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    if (names.size() == 1) return names[0];
    if (names.size() == 2) return names[0] + " + " + names[1];
    return names[0] + " + " + std::to_string(names.size() - 1) + " more";
}

// Saves the files of the checked groups as one palette and opens the rename field on it. The saver
// must append the palette to manager.libraries, because the count, name and rename index are all
// read from the last entry. Returns the number of files in the palette, or 0 when nothing was
// saved.
int32_t SaveCheckedGroups(AppState& app, LibraryTabState& state, const LibraryManager& manager, const PaletteSaver& save,
                          double now) {
    std::vector<std::string> paths;
    std::vector<std::string> names;
    for (size_t g = 0; g < state.groupNames.size(); ++g) {
        if (!state.groupChecked[g]) continue;
        paths.insert(paths.end(), state.groupFiles[g].begin(), state.groupFiles[g].end());
        if (state.groupNames[g] != "Unassigned") names.push_back(state.groupNames[g]);
    }
    const int32_t made = save ? save(paths, app.projectPath, PaletteNameFromGroups(names)) : 0;
    int32_t saved = 0;
    // Counts what the palette holds rather than the paths handed over, so files the saver left out
    // aren't reported as saved.
    if (made > 0 && !manager.libraries.empty()) saved = static_cast<int32_t>(manager.libraries.back().files.size());
    if (saved < 1) {
        SetLibraryStatus(state, "No valid audio files found.", now);
    } else {
        const std::string name = manager.libraries.back().name;
        char text[128];
        // snprintf cuts a name too long for the buffer, which can cost the message its file count
        // but never overruns it.
        std::snprintf(text, sizeof(text), "%s: %d file%s", name.c_str(), saved, PluralS(saved));
        SetLibraryStatus(state, text, now);
        app.libraryRenameIndex = static_cast<int32_t>(manager.libraries.size()) - 1;
        app.libraryRenameBuffer.Set(name);
        app.libraryRenameFocus = true;
    }
    // The card closes and the groups go after a failed save as well, so another attempt has to
    // gather them again.
    app.librarySaveCardOpen = false;
    ClearSaveGroups(state);
    return saved;
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Spectral coverage

uint64_t LibraryListKey(const std::vector<LibraryIndex>& libraries) {
    // 0 stands for the empty list; the last line moves a hash that happens to be 0 to 1 to keep
    // the two apart.
    if (libraries.empty()) return 0;
    // FNV-1a over each library's position, name, file count and enabled flag.
    uint64_t key = 0xcbf29ce484222325ull;
    const auto mix = [&key](const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            key ^= bytes[i];
            key *= 0x100000001b3ull;
        }
    };
    for (size_t i = 0; i < libraries.size(); ++i) {
        const LibraryIndex& library = libraries[i];
        const uint64_t position = i;
        const uint64_t files = library.files.size();
        mix(&position, sizeof(position));
        mix(library.name.data(), library.name.size());
        // The zero byte marks where the name ends, so its last characters can't run together with
        // the bytes of the file count.
        mix("\0", 1);
        mix(&files, sizeof(files));
        mix(&library.enabled, sizeof(library.enabled));
    }
    return key == 0 ? 1 : key;
}

// Returns true when the column was computed anew. Comparing keys first spares a walk over every
// file of every library while the list's key is unchanged.
bool UpdateCoverage(LibraryTabState& state, const std::vector<LibraryIndex>& libraries) {
    const uint64_t key = LibraryListKey(libraries);
    if (key == state.coverageKey) return false;
    std::array<double, 5> sums = {};
    int32_t libraryCount = 0;
    int64_t fileCount = 0;
    for (const LibraryIndex& library : libraries) {
        // A skipped library adds neither energy nor to the counts, so the figures describe the
        // same set of files as the bars.
        if (library.enabled == 0 || library.folderOffline != 0) continue;
        ++libraryCount;
        fileCount += static_cast<int64_t>(library.files.size());
        for (const LibraryFile& file : library.files) {
            for (size_t b = 0; b < 5; ++b) sums[b] += static_cast<double>(file.bandEnergy[b]);
        }
    }
    const double largest = *std::max_element(sums.begin(), sums.end());
    // Scaled like a row's profile, but over all counted libraries together: sums of 6, 3, 0, 0 and
    // 12 give 0.5, 0.25, 0, 0 and 1. Large libraries therefore weigh more than small ones, and no
    // energy at all gives flat zeros.
    for (size_t b = 0; b < 5; ++b) state.coverage[b] = largest > 0.0 ? static_cast<float>(sums[b] / largest) : 0.0f;
    state.coverageLibraries = libraryCount;
    // Counted in 64 bits and capped, so a huge total shows as the largest int32_t instead of
    // wrapping to a negative number.
    state.coverageFiles = static_cast<int32_t>(std::min<int64_t>(fileCount, INT32_MAX));
    state.coverageKey = key;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Dropped folders and removal

LibraryScanStarter DefaultScanStarter(LibraryManager& manager) {
    // The starter holds a reference to the manager and must not outlive it. The 1 and -1 match
    // those in the request TakeDroppedFolders queues, so a folder started at once and one that
    // waits carry the same values.
    return [&manager](const std::string& folder, uint8_t deepRescan) {
        return StartLibraryScan(manager, folder, 1, -1, deepRescan);
    };
}

// Starts a scan for a dropped folder when none is running and queues it otherwise. Returns how
// many were started or queued, leaving out folders that are already a library or already waiting.
int32_t TakeDroppedFolders(AppState& app, LibraryManager& manager, const LibraryScanStarter& startScan) {
    int32_t taken = 0;
    // The list is emptied before the work begins, so a drop is handled once even if its folder is
    // skipped.
    const std::vector<std::string> dropped = std::exchange(app.droppedFolders, std::vector<std::string>());
    for (const std::string& path : dropped) {
        // Both sides of the comparison below lose their trailing slashes, so "/sounds/" is
        // recognised as the library folder "/sounds".
        const std::string folder = StripTrailingSlashes(path);
        if (folder.empty()) continue;
        const bool known = std::any_of(manager.libraries.begin(), manager.libraries.end(), [&](const LibraryIndex& l) {
            return StripTrailingSlashes(l.folder) == folder;
        });
        if (known) continue;
        if (std::find(manager.pendingRescans.begin(), manager.pendingRescans.end(), folder) != manager.pendingRescans.end()) {
            continue;
        }
        // A start that is refused falls through to the queue, so the folder isn't lost.
        if (manager.scanning.load() == 0 && startScan && startScan(folder, 0)) {
            ++taken;
            continue;
        }
        // The three queues run in parallel: entry i of each belongs to the same folder, so they
        // must be pushed and removed together.
        manager.pendingRescans.push_back(folder);
        manager.pendingRescanLabels.push_back(ScanFolderLabel(folder, 127));
        manager.pendingRescanSettings.push_back(LibraryFolderRequest{folder, 1, -1});
        ++taken;
    }
    return taken;
}

// Removes a library and moves the remembered positions along with the list. After removing 2, a
// selection of 1, 2 and 4 becomes 1 and 3, an anchor of 4 becomes 3, and a rename open on 2 is
// closed.
bool ApplyLibraryRemoval(AppState& app, LibraryManager& manager, int32_t index, uint8_t busy, std::string* status) {
    if (busy != 0 || !ValidIndex(manager.libraries, index)) return false;
    // Must succeed before any renumbering; after a refused removal the list is unchanged and
    // shifted positions would point at the wrong libraries.
    if (!RemoveLibrary(manager, index, busy, status)) return false;
    if (app.libraryRenameIndex == index) {
        app.libraryRenameIndex = -1;
    } else if (app.libraryRenameIndex > index) {
        --app.libraryRenameIndex;
    }
    // Set elements can't be changed in place, so the shifted positions go into a new set. The
    // removed index matches neither test and drops out.
    std::set<int32_t> renumbered;
    for (const int32_t selected : app.librarySelection) {
        if (selected < index) renumbered.insert(selected);
        if (selected > index) renumbered.insert(selected - 1);
    }
    app.librarySelection = std::move(renumbered);
    if (app.librarySelectionAnchor == index) {
        app.librarySelectionAnchor = -1;
    } else if (app.librarySelectionAnchor > index) {
        --app.librarySelectionAnchor;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Rename, layout and grouping

std::string LibraryRenameProblem(const std::vector<LibraryIndex>& libraries, int32_t index, std::string_view name) {
    // Returns the first objection as text for the user, or an empty string when the name is
    // allowed. The specific checks come first, so that what IsValidLibraryName still refuses is
    // reported as a matter of length.
    if (name.empty()) return "the name is empty";
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        return "a name cannot hold \"/\" or \"\\\"";
    }
    // The cast matters where char is signed: the bytes of UTF-8 letters would be negative there,
    // fall below 0x20 and be taken for control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return "a name cannot hold control characters";
    }
    if (name.find_first_not_of('.') == std::string_view::npos) return "a name cannot be only dots";
    if (!IsValidLibraryName(name)) return "the name is too long";
    for (size_t i = 0; i < libraries.size(); ++i) {
        // The library isn't compared with itself, so changing only the case of its own name isn't
        // refused as a duplicate.
        if (static_cast<int32_t>(i) == index) continue;
        if (EqualIgnoringAsciiCase(libraries[i].name, name)) return "another library is named " + libraries[i].name;
    }
    return "";
}

// Checks the typed name, settles the index files, then changes the library in memory and finally
// the filters that mention it. Returns true only after a full rename. An empty or unchanged entry
// ends quietly, while a real refusal leaves a status message.
bool CommitLibraryRename(AppState& app, LibraryTabState& state, LibraryManager& manager, Project& project,
                         std::vector<EventPreset>& recipes, int32_t index, double now) {
    app.libraryRenameIndex = -1;  // every commit ends rename mode, a refused one too
    app.libraryRenameFocus = false;
    if (!ValidIndex(manager.libraries, index)) return false;
    LibraryIndex& library = manager.libraries[static_cast<size_t>(index)];
    const std::string_view typed = app.libraryRenameBuffer.view();
    if (typed.empty() || typed == library.name) return false;
    // Only spaces at the ends are trimmed. A name of nothing but spaces becomes empty here and is
    // refused with a message, unlike an empty field, which has already returned.
    std::string_view trimmed = typed;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    const std::string newName(trimmed);
    if (newName == library.name) return false;

    const auto refuse = [&](const std::string& why) {
        SetLibraryStatus(state, "Can't rename: " + why, now);
        return false;
    };
    std::string problem = LibraryRenameProblem(manager.libraries, index, newName);
    if (!problem.empty()) return refuse(problem);
    if (ScanHoldsLibrary(manager, library.name)) return refuse("a scan of this library is running");

    const std::string oldName = library.name;
    // The new name goes into a copy, so each refusal below can return without having to restore
    // the library.
    LibraryIndex renamed = library;
    renamed.name = newName;
    renamed.previousNames.push_back(oldName);
    // The new index file first: a failed write must leave the old one, and the library, as they were.
    const std::string newPath = LibraryIndexPath(manager.indexDir, newName);
    const std::string oldPath = LibraryIndexPath(manager.indexDir, oldName);
    // Without an index folder the rename takes place in memory alone.
    if (!manager.indexDir.empty()) {
        std::string reason = "the library's name cannot name an index file";
        if (newPath.empty() || !WriteLibraryIndex(renamed, newPath, &reason)) {
            return refuse("the index file could not be written (" + reason + ")");
        }
        std::error_code ec;
        // Removing a file that doesn't exist sets no error, so a library whose old index file is
        // already gone can still be renamed.
        if (!oldPath.empty() && oldPath != newPath) fs::remove(oldPath, ec);
        if (ec) {
            std::error_code ignored;
            // Takes back the file just written; otherwise the library would have an index file
            // under each of its two names.
            fs::remove(newPath, ignored);
            return refuse("the old index file could not be removed");
        }
    }
    // From here on nothing can refuse, so the name, its history and the filters change together.
    library.name = newName;
    library.previousNames.push_back(oldName);

    char buffer[512];
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (Event& event : project.events) {
            if (event.libFilter.empty()) continue;
            const std::string_view filter = event.libFilter.view();
            // RenameInNameList edits a C string in place, so each filter is copied out, ended with
            // a zero byte and set again through SetEventLibFilter. The filter must be at most 511
            // bytes long to leave room for that byte.
            std::memcpy(buffer, filter.data(), filter.size());
            buffer[filter.size()] = '\0';
            RenameInNameList(buffer, static_cast<int32_t>(sizeof(buffer)), oldName, newName);
            SetEventLibFilter(event, buffer, nullptr);
        }
    }
    for (EventPreset& recipe : recipes) {
        // Recipes are edited directly in their own storage, with its capacity as the limit, and
        // lie outside the project, so the lock above has already been released.
        RenameInNameList(recipe.libFilter.data(), static_cast<int32_t>(recipe.libFilter.capacity()), oldName, newName);
    }
    manager.keywordsDirty = 1;
    return true;
}

// Accepts layouts 0 to 3. Returns false for a bad index, a bad layout or the one already set, so
// choosing the current layout again writes no file and triggers no rebuild.
bool SetLibraryChannelLayout(LibraryManager& manager, BuildRequest& build, int32_t index, int32_t layout) {
    if (!ValidIndex(manager.libraries, index) || layout < 0 || layout > 3) return false;
    LibraryIndex& library = manager.libraries[static_cast<size_t>(index)];
    if (library.paletteInterpret == layout) return false;
    library.paletteInterpret = layout;
    WriteIndexIfKept(manager, library);
    // The map is rebuilt from the libraries, so the new layout has to be stored in the library
    // before this call.
    RebuildInterpretationMap(manager.libraries);
    manager.channelInfoDirty = 1;
    build.mode = 2;
    return true;
}

// Switching separate files on clears the group of each file; switching it off has the groups
// worked out again, since the old ones weren't kept.
void ToggleLibrarySeparateFiles(LibraryManager& manager, int32_t index) {
    if (!ValidIndex(manager.libraries, index)) return;
    LibraryIndex& library = manager.libraries[static_cast<size_t>(index)];
    library.mmDisableGrouping = library.mmDisableGrouping != 0 ? 0 : 1;
    if (library.mmDisableGrouping != 0) {
        for (LibraryFile& file : library.files) {
            file.groupId = 0;
            file.groupChannel = -1;
        }
    } else {
        GroupMultiMonoSiblings(library);
    }
    // Written last, so the index file receives the new flag together with the groups that belong
    // to it.
    WriteIndexIfKept(manager, library);
    manager.channelInfoDirty = 1;
}

// ---------------------------------------------------------------------------------------------------
// [SECTION] Missing sources

std::string LocateFileExtension(std::string_view displayName) {
    // The extension comes with its dot, so fewer than two characters means there is none or just a
    // dot, and "wav" is used. "hit.flac" gives "flac".
    const std::string_view extension = FileNameExtension(displayName);
    if (extension.size() < 2) return "wav";
    return std::string(extension.substr(1));
}

// Carries relinked files from the identity cache into the library records and the project, then
// reports the result. The missing list is refreshed after both, so it reflects the new paths, and
// this happens even when nothing was found.
void ApplyRelinkOutcome(AppState& app, LibraryManager& manager, Project& project, FileIdentityCache& cache,
                        const RelinkOutcome& outcome, double now) {
    if (!outcome.relinkedIds.empty()) UpdateRelinkedLibraryRecords(manager, cache, outcome.relinkedIds);
    {
        // The lock covers the rewriting of the paths alone and is released before the list
        // refresh.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        ApplyRelinkedPaths(project);
    }
    MissingSourcesSchedule schedule;
    RefreshMissingSourcesList(project, manager, cache, now, true, schedule, app.missingSources);
    if (outcome.count < 1) {
        app.ShowToast("No matching files found", 4.0f, ToastKind::Warning);
        return;
    }
    // The re-render runs as a job: on the UI thread it would freeze the window and starve the audio
    // thread's try-lock. While another job holds the slot the cache is marked stale, and the frame starts
    // the rebuild once the slot is free.
    if (project.hasResults) {
        // The busy test comes first, so no start is attempted on a taken slot. A start that fails
        // all the same also marks the cache stale, so the rebuild is put off rather than dropped.
        if (app.busyJob.busy.load() || !RebuildCacheAsync("Updating audio\xE2\x80\xA6", false)) {
            app.busyJob.renderCacheStale.store(true, std::memory_order_release);
        }
    }
    char text[64];
    std::snprintf(text, sizeof(text), "Relinked %d file%s", outcome.count, PluralS(outcome.count));
    app.ShowToast(text, 4.0f, ToastKind::Done);
}

// True means that the identity cache now links the id to the file; library records and project
// paths still need ApplyRelinkOutcome. An empty path returns false without a message.
bool LocateMissingFile(AppState& app, LibraryTabState& state, FileIdentityCache& cache, const std::string& id,
                       const std::string& path) {
    if (path.empty()) return false;
    const int32_t result = RelinkFile(cache, id, path);
    if (result == kRelinkDone) return true;
    if (result == kRelinkOtherContent) {
        // The file is readable but has other content, so the pair is kept for ForceLocatedFile and
        // nothing is relinked yet.
        state.pendingForceId = id;
        state.pendingForcePath = path;
    } else {
        app.ShowToast("Could not read the selected file", 4.0f, ToastKind::Error);
    }
    return false;
}

// Relinks the pair LocateMissingFile set aside, in spite of the differing content. relinkedId is
// written on success alone, so the caller must check the result before using it.
bool ForceLocatedFile(LibraryTabState& state, FileIdentityCache& cache, std::string& relinkedId) {
    // Both pending values are taken out before the attempt, so one answer is used once and a
    // failed try leaves nothing pending.
    const std::string id = std::exchange(state.pendingForceId, std::string());
    const std::string path = std::exchange(state.pendingForcePath, std::string());
    if (id.empty() || ForceRelinkFile(cache, id, path) != kRelinkDone) return false;
    relinkedId = id;
    return true;
}

// Searches in a job and returns whether that job started. The job shares ownership of the search
// object, so the object lives as long as either side needs it, while the job slot and the cache
// are held by plain pointer and must outlive the job.
bool StartMissingFolderSearch(AppState& app, LibraryTabState& state, FileIdentityCache& cache, const std::string& folder) {
    if (folder.empty()) return false;
    auto search = std::make_shared<LibraryFolderSearch>();
    search->folder = folder;
    BusyJob* slot = &app.busyJob;
    FileIdentityCache* identities = &cache;
    const bool started = StartBusyJob(
        "Searching for missing files\xE2\x80\xA6",
        [search, slot, identities] {
            FolderSearchReport report;
            // The second callback reads the slot's cancel flag, which lets the search notice a
            // cancel while it is still running.
            const int32_t found = SearchFolderForMissingFilesUntil(
                *identities, search->folder, [](const std::string& extension) { return IsAudioFileExtension(extension); },
                [slot] { return slot->cancel.load(); }, &report);
            // The id list is not atomic, so it must be filled before done is stored with release;
            // the acquire load in TakeFinishedFolderSearch then sees it complete.
            search->relinkedIds = std::move(report.relinkedIds);
            search->found.store(found);
            search->cancelled.store(report.cancelled);
            search->done.store(true, std::memory_order_release);
            // Set after the search's own flag, so a slot that reports its work finished always has
            // a complete result behind it.
            slot->done.store(true, std::memory_order_release);
        },
        true, -1.0f);
    // Stored only once the job has started; a refused start leaves any earlier search in the state
    // untouched.
    if (started) state.folderSearch = std::move(search);
    return started;
}

// Returns false while there is no search or the slot is still busy, and true once a search has
// been taken, even if it was cancelled and nothing is applied.
bool TakeFinishedFolderSearch(AppState& app, LibraryTabState& state, LibraryManager& manager, Project& project,
                              FileIdentityCache& cache, double now) {
    if (!state.folderSearch || app.busyJob.busy.load()) return false;
    // The move leaves the state's pointer null, so a result is applied once and the next call
    // finds no search.
    const std::shared_ptr<LibraryFolderSearch> search = std::move(state.folderSearch);
    // A job the slot released without running it (shut down before it started) has nothing to apply.
    if (!search->done.load(std::memory_order_acquire) || search->cancelled.load()) return true;
    // The found count decides the message: 0 leads ApplyRelinkOutcome to its warning that nothing
    // matched.
    ApplyRelinkOutcome(app, manager, project, cache, RelinkOutcome{search->found.load(), search->relinkedIds}, now);
    return true;
}
