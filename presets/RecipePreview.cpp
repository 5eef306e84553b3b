/*
 * Names, finds and sweeps the preview files of recipes and runs the thread that bakes them. The
 * thread handle and the busy flag are shared by the whole process. A bake joins the one before it,
 * raises the flag and works on its own copy of the recipe, while the sweep reads the flag to keep
 * away from files being written.
 */
#include "presets/RecipePreview.h"

#include <cstdio>
#include <filesystem>

#include "presets/PresetRecords.h"

namespace fs = std::filesystem;

std::thread& RecipePreviewThread() {
    static std::thread thread;
    return thread;
}

std::atomic<bool>& RecipePreviewBusy() {
    static std::atomic<bool> busy{false};
    return busy;
}

void JoinRecipePreviewThread() {
    std::thread& thread = RecipePreviewThread();
    // A thread that joined itself would wait for its own end, hence the comparison of ids.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

std::string RecipePreviewPath(const EventPreset& preset) {
    const std::string file = RecipeFileStem(preset.name.c_str()) + "_preview.wav";
    if (!preset.path.empty()) return (fs::path(preset.path).parent_path() / file).string();
    const std::string folder = RecipesFolderPath();
    return folder.empty() ? std::string() : folder + "/" + file;
}

bool RecipePreviewExists(const EventPreset& preset) {
    const std::string path = RecipePreviewPath(preset);
    std::error_code error;
    // The link itself is examined, not its target, so a link that points nowhere still counts as
    // existing.
    return !path.empty() && fs::exists(fs::symlink_status(path, error));
}

void SyncRecipePreviews() {
    if (RecipePreviewBusy().load()) return;
    std::set<std::string> keep;
    for (const EventPreset& preset : RecipeList()) keep.insert(RecipeFileStem(preset.name.c_str()) + "_preview");
    DeleteStalePreviewFiles(keep, RecipesFolderPath());
}

void DeleteStalePreviewFiles(const std::set<std::string>& keep, const std::string& folder) {
    if (folder.empty()) return;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    static constexpr std::string_view kSuffix = "_preview";
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::path& entry = it->path();
        const std::string extension = entry.extension().string();
        bool remove = false;
        // A temporary file may belong to a running bake, so the flag is read again for each one.
        if (extension == ".tmp") {
            remove = !RecipePreviewBusy().load();
        } else if (extension == ".wav") {
            const std::string stem = entry.stem().string();
            // The length test comes first because the subtraction would wrap around for a stem
            // shorter than the suffix. "Rain_preview" is removed unless it is in `keep`; "Rain"
            // stays.
            remove = stem.size() >= kSuffix.size() && stem.compare(stem.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
                     keep.count(stem) == 0;
        }
        if (!remove) continue;
        // A separate error code, so that one failed removal does not end the loop.
        std::error_code removal;
        fs::remove(entry, removal);
        if (removal) std::fprintf(stderr, "[Presets] could not remove %s: %s\n", entry.c_str(), removal.message().c_str());
    }
    if (error) std::fprintf(stderr, "[Presets] could not list %s: %s\n", folder.c_str(), error.message().c_str());
}

bool StartRecipePreviewBake(const EventPreset& preset, std::string* error) {
    // Assigning to a thread handle that is still joinable would terminate the program, so the
    // previous bake must be joined first.
    JoinRecipePreviewThread();
    auto shared = std::make_shared<const EventPreset>(preset);
    // Raised here on the UI thread as well as by the thread itself, so that no scan merge of this frame
    // can start after the bake began reading the library.
    RecipePreviewBusy().store(true);
    try {
        RecipePreviewThread() = std::thread(RecipePreviewThreadMain, std::move(shared));
    } catch (const std::system_error& failure) {
        std::fprintf(stderr, "[Presets] the preview bake could not start: %s\n", failure.what());
        // No thread exists to clear the flag, and left set it would block every later sweep until
        // another bake had finished.
        RecipePreviewBusy().store(false);
        if (error != nullptr) *error = failure.code().message();
        return false;
    }
    return true;
}

void RecipePreviewThreadMain(std::shared_ptr<const EventPreset> preset) {
    RecipePreviewBusy().store(true);
    if (preset) BakeRecipePreview(*preset);
    RecipePreviewBusy().store(false);
    preset.reset();
}

