#include "app/NameGlyphs.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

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
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (const Scene& scene : project.scenes) NoteTextGlyphs(scene.name.view());
}
