#include "presets/PresetLists.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "model/Trash.h"
#include "presets/ChainFile.h"
#include "presets/RecipeFile.h"
#include "presets/RecipePreview.h"

namespace fs = std::filesystem;

namespace {

// The entries of `folder` whose extension is exactly `extension` or ".json", in the order of the listing.
// The kind of entry is not tested: a folder with such a name is read as an unreadable file.
std::vector<std::string> PresetFiles(const std::string& folder, std::string_view extension) {
    std::vector<std::string> files;
    if (folder.empty()) return files;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error == std::errc::no_such_file_or_directory) return files;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string ext = it->path().extension().string();
        if (ext == extension || ext == ".json") files.push_back(it->path().string());
    }
    if (error) std::fprintf(stderr, "[Presets] could not list %s: %s\n", folder.c_str(), error.message().c_str());
    return files;
}

bool NameLess(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) < lower(y);
    });
}

// The preset as the toasts name it.
std::string ShownName(const char* what, std::string_view name) {
    std::string shown;
    if (name.empty()) return shown.append("the unreadable ").append(what);
    // Appended in place: g++ 12 at -O3 warns (-Wrestrict) of the same text made with operator+.
    shown.reserve(name.size() + 2);
    return shown.append(1, '"').append(name).append(1, '"');
}

// Moves a preset's files to the trash in order (see MoveToTrash), or with `forGood` removes them; a file
// already gone (or no path) is no error. Stops at the first file that stays: NeedsConsent where there is
// no trash, Failed with an error toast that says why.
PresetDeletion RemovePresetFiles(const std::vector<std::string>& paths, const char* what, std::string_view name,
                                 bool forGood) {
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        const TrashResult result = forGood ? DeleteForGood(path) : MoveToTrash(path);
        if (result.outcome == TrashOutcome::NoTrash) return PresetDeletion::NeedsConsent;
        if (result.outcome != TrashOutcome::Failed) continue;
        const std::string shown = ShownName(what, name);
        GetAppState().ShowToast(forGood ? "Couldn't delete " + shown + ": " + result.error
                                        : "Couldn't move " + shown + " to the trash: " + result.error,
                                6.0f, ToastKind::Error);
        return PresetDeletion::Failed;
    }
    return PresetDeletion::Done;
}

// The toast of a deletion that went through: where the preset went.
void ReportDeletion(const char* what, std::string_view name, bool forGood) {
    const std::string shown = ShownName(what, name);
    if (!forGood) {
        GetAppState().ShowToast("Moved " + shown + " to the trash", 4.0f, ToastKind::Done);
    } else {
        GetAppState().ShowToast("Deleted " + shown + " (no trash here)", 5.0f, ToastKind::Warning);
    }
}

bool IsRecipeFileName(std::string_view name) {
    return name.ends_with(".qvrecipe") || name.ends_with(".json");
}

bool IsChainFileName(std::string_view name) {
    return name.ends_with(".qvchain") || name.ends_with(".json");
}

// A save killed part-way left its temporary beside the file it was writing. Nothing for no folder.
void SweepPresetFolder(const std::string& folder, bool (*isPresetFile)(std::string_view)) {
    if (!folder.empty()) SweepAbandonedTempFilesIn(folder, isPresetFile, "[Presets]");
}

// The files a refresh refused (cut short, or more after the object) as one error toast.
void ReportRefusedFiles(const std::vector<std::string>& refusals) {
    if (refusals.empty()) return;
    std::string text = refusals.front();
    if (refusals.size() > 1) text += " (and " + std::to_string(refusals.size() - 1) + " more)";
    GetAppState().ShowToast(std::move(text), 6.0f, ToastKind::Error);
}

}  // namespace

void RefreshRecipeList() {
    std::vector<EventPreset>& list = RecipeList();
    list.clear();
    const std::string folder = RecipesFolderPath();
    SweepPresetFolder(folder, IsRecipeFileName);
    std::vector<std::string> refusals;
    for (const std::string& path : PresetFiles(folder, ".qvrecipe")) {
        std::string refusal;
        list.push_back(LoadRecipe(path, &refusal));
        if (!refusal.empty()) refusals.push_back(std::move(refusal));
    }
    std::sort(list.begin(), list.end(),
              [](const EventPreset& a, const EventPreset& b) { return NameLess(a.name.view(), b.name.view()); });
    SyncRecipePreviews();
    ReportRefusedFiles(refusals);
}

void ScanChainsFolder(const std::string& folder, std::vector<ChainPreset>& chains,
                      std::vector<std::string>* refusals) {
    for (const std::string& path : PresetFiles(folder, ".qvchain")) {
        std::string refusal;
        chains.push_back(LoadChain(path, &refusal));
        if (!refusal.empty() && refusals != nullptr) refusals->push_back(std::move(refusal));
    }
}

void RefreshChainList() {
    std::vector<ChainPreset>& list = ChainList();
    list.clear();
    const std::string folder = ChainsFolderPath();
    SweepPresetFolder(folder, IsChainFileName);
    std::vector<std::string> refusals;
    ScanChainsFolder(folder, list, &refusals);
    std::sort(list.begin(), list.end(),
              [](const ChainPreset& a, const ChainPreset& b) { return NameLess(a.name.view(), b.name.view()); });
    ReportRefusedFiles(refusals);
}

PresetDeletion DeleteRecipeAt(int32_t index, bool forGood) {
    const std::vector<EventPreset>& list = RecipeList();
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return PresetDeletion::Failed;
    const EventPreset& preset = list[static_cast<size_t>(index)];
    const std::string name(preset.name.view());
    const PresetDeletion done = RemovePresetFiles({RecipePreviewPath(preset), preset.path}, "recipe", name, forGood);
    if (done != PresetDeletion::Done) return done;
    RefreshRecipeList();
    ReportDeletion("recipe", name, forGood);
    return done;
}

PresetDeletion DeleteChainAt(int32_t index, bool forGood) {
    const std::vector<ChainPreset>& list = ChainList();
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return PresetDeletion::Failed;
    const ChainPreset& chain = list[static_cast<size_t>(index)];
    const std::string name = chain.name.c_str();
    const PresetDeletion done = RemovePresetFiles({chain.path}, "chain", name, forGood);
    if (done != PresetDeletion::Done) return done;
    RefreshChainList();
    ReportDeletion("chain", name, forGood);
    return done;
}

PresetSaveResult SaveEventAsRecipe(Project& project, int32_t eventIndex, const char* name) {
    if (name == nullptr || *name == '\0') return PresetSaveResult();
    EventPreset preset;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(project.events.size())) return PresetSaveResult();
        preset = MakePresetFromEvent(project.events[static_cast<size_t>(eventIndex)]);
    }
    preset.name.Set(name);
    PresetSaveResult result = SaveRecipe(preset);
    if (!result.saved) return result;
    RefreshRecipeList();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (eventIndex < static_cast<int32_t>(project.events.size())) {
        project.events[static_cast<size_t>(eventIndex)].presetName = preset.name;
    }
    return result;
}

PresetSaveResult SaveEventsAsChain(Project& project, const char* name, const std::vector<int32_t>& indices) {
    if (name == nullptr || *name == '\0') return PresetSaveResult();
    PresetSaveResult result;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        result = SaveChain(name, project.events, indices);
    }
    if (result.saved) RefreshChainList();
    return result;
}
