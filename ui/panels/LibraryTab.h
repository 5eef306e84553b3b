#pragma once
// The Library side panel: the libraries and palettes of the sound library with their selection, the
// save-palette card, the spectral coverage column, the missing-sources card, the scan card and queue,
// and each row's menu. The rules it draws with live in LibraryTabState.h.

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/panels/LibraryTabState.h"

struct UILayout;

// Draws the Library tab in the side panel (right of the video area, below the title bar, the video
// area's height), on the process-wide state, manager, project and identity cache.
void DrawLibraryTab(ImDrawList* draw, const UILayout& layout);

// What one frame of the panel drew, for whoever has to find its parts again (the tests, screenshots).
struct LibraryPanelFrame {
    struct Row {
        int32_t index = -1;
        ImRect rect;
        ImRect checkboxRect;    // "##en", when drawn
        ImRect menuButtonRect;  // "##ctx", when shown
        std::string countText;
        std::array<float, 5> barHeights = {};
        bool checkbox = false;     // "##en" drawn (not offline)
        bool offlineMark = false;  // "!" drawn
        bool selected = false;
        bool paletteTag = false;
        bool renaming = false;
    };
    std::vector<Row> rows;                 // in displayed order
    std::vector<std::string> texts;        // every text line drawn, in order
    std::vector<std::pair<std::string, ImRect>> items;  // every button and check box, by label
    bool emptyState = false;
    bool scanCard = false;
    std::array<float, 5> coverageHeights = {};
    uint32_t coverageAlpha = 0;
    bool saveEnabled = false;              // the card's Save button or the bottom bar's Save Palette

    const Row* FindRow(int32_t index) const;
    // The last item drawn with exactly this label; null when none.
    const ImRect* Item(const std::string& label) const;
    bool HasText(const std::string& text) const;
};

// What the panel works on.
struct LibraryTabContext {
    AppState& app;
    LibraryManager& manager;
    Project& project;
    LibraryTabState& state;
    FileIdentityCache& cache;
    std::vector<EventPreset>& recipes;
    LibraryScanStarter startScan;
};

// From now on DrawLibraryTab fills `frame` with what it drew (null stops it), for a look at the running
// program from outside: tests and screenshots.
void RecordLibraryTabFrames(LibraryPanelFrame* frame);

// The panel at `position` (local to the current window) of `size`; fills `frame` when given.
void DrawLibraryPanel(LibraryTabContext& context, ImVec2 position, ImVec2 size, LibraryPanelFrame* frame = nullptr);
