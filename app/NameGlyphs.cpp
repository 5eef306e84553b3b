#include "app/NameGlyphs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "presets/PresetLists.h"

namespace {

// What a library's file list looked like when its names were last noted.
struct ListSeen {
    const LibraryFile* data = nullptr;
    size_t count = 0;
};

std::map<std::string, ListSeen>& SeenLibraries() {
    static std::map<std::string, ListSeen> seen;
    return seen;
}

// The text of the field that has the keyboard, as typed so far. Name fields hand it to their buffer only on
// Enter, so its characters are noted from the field's own edit buffer, while it is typed.
void NoteTypedText() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) return;
    const ImGuiInputTextState& state = context->InputTextState;
    if (state.ID == 0 || state.ID != context->ActiveId || state.CurLenW <= 0 || state.TextW.Size < state.CurLenW) {
        return;
    }
    std::string text(static_cast<size_t>(state.CurLenW) * 4 + 1, '\0');
    const int bytes = ImTextStrToUtf8(text.data(), static_cast<int>(text.size()), state.TextW.Data,
                                      state.TextW.Data + state.CurLenW);
    text.resize(static_cast<size_t>(bytes));
    NoteTextGlyphs(text);
}

}  // namespace

void NoteNamesToDraw(const AppState& app, Project& project, const LibraryManager& library) {
    auto& seen = SeenLibraries();
    // Fonts built anew (another start in this process) have none of the names' glyphs.
    static uint32_t fontsNotedFor = 0;
    if (fontsNotedFor != FontBuildSerial()) {
        seen.clear();
        fontsNotedFor = FontBuildSerial();
    }
    for (const LibraryIndex& index : library.libraries) {
        ListSeen& last = seen[index.name];
        if (last.data == index.files.data() && last.count == index.files.size()) continue;
        last = {index.files.data(), index.files.size()};
        NoteTextGlyphs(index.name);
        for (const LibraryFile& file : index.files) NoteTextGlyphs(file.path);
    }
    NoteTextGlyphs(app.projectPath);
    for (const std::string& path : app.recentProjects) NoteTextGlyphs(path);
    for (const EventPreset& recipe : RecipeList()) NoteTextGlyphs(recipe.name.view());
    for (const ChainPreset& chain : ChainList()) NoteTextGlyphs(chain.name.view());
    NoteTypedText();
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (const Scene& scene : project.scenes) NoteTextGlyphs(scene.name.view());
}
