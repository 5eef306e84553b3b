/*
 * Fills the user's documents folder from two sources: the demo folder beside the executable, which
 * is copied, and older preset folders under the home directory, which are moved.
 * InstallDemoContent copies four subfolders through CopyTreeNoOverwrite, then queues libraries and
 * registers projects by listing what the documents folder now holds, so the copying has to come
 * first. MigratePresetFolders uses MoveFolderContents for recipes and chains, and its own loop for
 * previews because their names change. An entry whose name is already taken at the destination is
 * skipped.
 */
#include "presets/DemoContent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/AppState.h"
#include "library/LibraryManager.h"
#include "model/AppFolders.h"
#include "model/Prefs.h"
#include "model/RecentProjects.h"
#include "model/TextHelpers.h"

namespace fs = std::filesystem;

namespace {

// The error_code overload makes a missing or unreadable path count as no folder instead of
// throwing.
bool IsFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The folders directly inside `folder`, in the order of the listing.
std::vector<fs::path> SubFolders(const std::string& folder) {
    std::vector<fs::path> folders;
    std::error_code error;
    // The loop steps with increment(error) because ++ would throw. If the listing breaks off, the
    // folders found so far are returned.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (it->is_directory(kind)) folders.push_back(it->path());
    }
    return folders;
}

}  // namespace

void CopyTreeNoOverwrite(const std::string& source, const std::string& target, std::error_code& error) {
    // A missing source is not an error, so a demo folder may lack any of the subfolders the
    // installer asks for.
    if (!IsFolder(source)) return;
    fs::create_directories(target, error);
    std::error_code listing;
    for (fs::directory_iterator it(source, listing), end; !listing && it != end; it.increment(listing)) {
        const fs::path destination = fs::path(target) / it->path().filename();
        std::error_code status;
        // symlink_status looks at the entry itself, not at what a link points to, so a dangling
        // link also counts as present and is left alone. Only names at this top level are
        // compared: when a folder of the same name exists, nothing inside it is filled in.
        if (fs::exists(fs::symlink_status(destination, status))) continue;
        std::error_code kind;
        if (it->is_directory(kind)) {
            fs::copy(it->path(), destination, fs::copy_options::recursive, error);
        } else {
            fs::copy_file(it->path(), destination, fs::copy_options::none, error);
        }
    }
    if (listing) error = listing;
}

std::string InstallDemoContent(bool force) {
    AppState& app = GetAppState();
    if (app.exeFolder.empty()) return {};
    const std::string demo = app.exeFolder + "/DemoContent";
    if (!IsFolder(demo)) return {};
    const std::string docs = GetDocumentsDir();
    if (docs.empty()) return {};
    const std::string marker = docs + "/.demo_version";
    std::error_code error;
    // Only the marker's existence counts; its text is not read here.
    if (!force && fs::exists(marker, error)) return {};

    // Each failure is passed over so that the rest is still copied; the first one is the cause told.
    std::string failure;
    const auto note = [&failure](const std::string& cause) {
        if (failure.empty() && !cause.empty()) failure = cause;
    };
    // The documents folder first: a home that cannot hold it (read-only) fails every copy below with
    // a missing folder, which is not the cause.
    if (const int made = MakeFolders(docs); made != 0) note(SystemErrorText(made));
    for (const char* sub : {"/Recipes", "/Chains", "/Projects", "/Libraries"}) {
        // A fresh code for each subfolder keeps one folder's failure from being reported again for
        // the next.
        std::error_code copied;
        CopyTreeNoOverwrite(demo + sub, docs + sub, copied);
        if (copied) note(copied.message());
    }
    const std::string libraries = docs + "/Libraries";
    if (IsFolder(libraries)) {
        LibraryManager& manager = GetLibraryManager();
        for (const fs::path& folder : SubFolders(libraries)) {
            const std::string path = folder.string();
            // A forced install can run when these libraries are already loaded or still waiting,
            // so both lists are searched before queuing. The match is on the exact path string.
            const bool held = std::any_of(manager.libraries.begin(), manager.libraries.end(),
                                          [&](const LibraryIndex& library) { return library.folder == path; });
            const bool queued =
                std::any_of(manager.pendingFolders.begin(), manager.pendingFolders.end(),
                            [&](const LibraryFolderRequest& request) { return request.folder == path; });
            if (!held && !queued) manager.pendingFolders.push_back(LibraryFolderRequest{path, 1, -1});
        }
    }
    const std::string projects = docs + "/Projects";
    // Emptiness is tested once, before the loop, so the first project added does not keep the
    // others out.
    if (app.recentProjects.empty() && IsFolder(projects)) {
        for (const fs::path& folder : SubFolders(projects)) {
            // A project file carries its folder's name: Projects/Intro is registered only if
            // Projects/Intro/Intro.qvproj exists.
            const fs::path file = folder / (folder.filename().string() + ".qvproj");
            std::error_code status;
            if (fs::exists(file, status)) AddRecentProject(app, file.string());
        }
    }
    fs::create_directories(docs, error);
    {
        std::ofstream out(marker, std::ios::trunc);
        if (out) out << "installed\n";
    }
    SavePrefs();
    if (!failure.empty()) {
        std::printf("[Demo] The demo content was not installed: %s\n", PrintablePath(failure).c_str());
        std::fflush(stdout);
    }
    return failure;
}

void MoveFolderContents(const std::string& source, const std::string& target, std::error_code& error) {
    std::error_code status;
    if (source.empty() || !fs::exists(source, status)) return;
    fs::create_directories(target, error);
    std::error_code listing;
    for (fs::directory_iterator it(source, listing), end; !listing && it != end; it.increment(listing)) {
        const fs::path destination = fs::path(target) / it->path().filename();
        std::error_code exists;
        if (fs::exists(fs::symlink_status(destination, exists))) continue;
        // A rename cannot cross file systems. An entry that fails to move stays in the source,
        // which is then not empty and is kept below.
        fs::rename(it->path(), destination, error);
    }
    if (listing) error = listing;
    std::error_code emptiness;
    // The source goes only when the check itself succeeded and found nothing left, so skipped
    // entries keep their folder.
    if (fs::is_empty(source, emptiness) && !emptiness) fs::remove(source, error);
}

void MigratePresetFolders() {
    const char* homeVariable = std::getenv("HOME");
    if (homeVariable == nullptr || *homeVariable == '\0') return;
    const std::string home = homeVariable;
    const std::string docs = GetDocumentsDir();
    if (docs.empty()) return;
    std::error_code error;
    // Safe to repeat in effect: once a source folder has been emptied and removed, the next call
    // returns at its existence test, while entries left behind are tried again.
    MoveFolderContents(home + "/Library/Preferences/QuorvanePresets", docs + "/Recipes", error);
    MoveFolderContents(home + "/Library/Preferences/QuorvaneGroupPresets", docs + "/Chains", error);
    const std::string previews = home + "/Library/Application Support/Quorvane/RecipePreviews";
    std::error_code status;
    if (!fs::exists(previews, status)) return;
    const std::string recipes = docs + "/Recipes";
    fs::create_directories(recipes, error);
    std::error_code listing;
    for (fs::directory_iterator it(previews, listing), end; !listing && it != end; it.increment(listing)) {
        // The comparison is case-sensitive, so "Hit.WAV" stays behind, and any such leftover keeps
        // the old previews folder from being removed.
        if (it->path().extension().string() != ".wav") continue;
        // stem() drops only the last extension: "Boom.v2.wav" becomes "Boom.v2_preview.wav".
        const fs::path destination = fs::path(recipes) / (it->path().stem().string() + "_preview.wav");
        std::error_code exists;
        if (fs::exists(fs::symlink_status(destination, exists))) continue;
        fs::rename(it->path(), destination, error);
    }
    std::error_code emptiness;
    if (fs::is_empty(previews, emptiness) && !emptiness) fs::remove(previews, error);
}
