#include "presets/Variations.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/NameSuggestions.h"
#include "model/Prefs.h"

void SuggestGroupName(const std::set<int32_t>& selection, char* buffer, int32_t bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) return;
    buffer[0] = '\0';
    if (selection.empty()) return;
    std::vector<std::string> all;
    std::vector<std::string> shared;
    SuggestNameFromEvents(selection, all, shared);
    const std::vector<std::string>& words = shared.empty() ? all : shared;
    std::string name;
    for (size_t k = 0; k < words.size() && k < 2; ++k) {
        if (!name.empty()) name += ' ';
        name += words[k];
    }
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t n = std::min(name.size(), static_cast<size_t>(bufferSize - 1));
    std::copy_n(name.data(), n, buffer);
    buffer[n] = '\0';
}

std::string CleanVariationName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos) out += c;
    }
    const auto edge = [](char c) { return c == ' ' || c == '.'; };
    while (!out.empty() && edge(out.back())) out.pop_back();
    size_t first = 0;
    while (first < out.size() && edge(out[first])) ++first;
    out.erase(0, first);
    return out.empty() ? std::string("variation") : out;
}

std::string VariationOutputFolder(const std::string& projectPath, const std::string& documentsDir, std::string_view name) {
    std::string base = documentsDir;
    if (!projectPath.empty()) {
        const size_t slash = projectPath.find_last_of('/');
        base = slash == std::string::npos ? std::string(".") : projectPath.substr(0, slash);
    }
    return base + "/Variations/" + CleanVariationName(name);
}

void RequestExportVariations() {
    AppState& app = GetAppState();
    app.variationEvents = app.selectedEvents;
    app.variationRequestName = VariationOutputFolder(app.projectPath, GetDocumentsDir(), app.variationName.view());
    app.variationsRequested = true;
    SavePrefs();
}

void ExportVariationsJob() {
    AppState& app = GetAppState();
    BusyJob& slot = app.busyJob;
    app.variationResultFolder.clear();
    app.variationResultCount = 0;
    // Rendering and writing the takes arrive with the offline renderer and the broadcast-wave writer;
    // until then the job writes nothing and leaves the result empty, so no folder is shown.
    slot.progress.store(1.0f);
    slot.done.store(true, std::memory_order_release);
}
