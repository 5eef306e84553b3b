// Headless frames of the Library tab over a manager held in memory (no scan thread): what the rows,
// the cards and the menus show, and what clicks on them change.

#include "ui/panels/LibraryTab.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "library/ToneFiles.h"
#include "model/Project.h"
#include "presets/PresetLists.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The two dialog functions below take no state of their own, so the answers they give and the
// extension they were asked for live here. Nothing resets these between tests: a test sets its
// answer before the click that opens the dialog.
std::string gChosenFile;
std::string gAskedExtension;
std::string gChosenFolder;

// Notes the extension before answering, so a test can check which file type the panel asked for as
// well as what it did with the returned path.
std::string ChooseFile(const std::string& /*title*/, const std::string& extension) {
    gAskedExtension = extension;
    return gChosenFile;
}
std::string ChooseFolder() { return gChosenFolder; }

// Builds a library in memory whose files carry band energies but no paths. The third band is the
// peak at 1.0 and the second is 0.6, which the bar height checks rely on. With the default of 0
// files the loop does nothing, leaving a library without any energy to draw.
LibraryIndex Library(const std::string& name, size_t files = 0) {
    LibraryIndex library;
    library.name = name;
    library.folder = "/sounds/" + name;
    library.files.resize(files);
    for (LibraryFile& file : library.files) file.bandEnergy = {0.2f, 0.6f, 1.0f, 0.3f, 0.1f};
    return library;
}

// Holds the state the panel works on and draws it through one shared frame record. A test changes
// the state or sends input, draws, then reads from frame what was shown and from app, manager or
// state what was changed. The order of the members matters: harness is built first and destroyed
// last, and context is built from the members declared above it, so it has to stay below them.
class LibraryTabFrames : public ::testing::Test {
protected:
    ImGuiHarness harness{ImVec2(900.0f, 720.0f)};
    AppState app;
    LibraryManager manager;
    Project project;
    LibraryTabState state;
    FileIdentityCache cache;
    std::vector<EventPreset> recipes;
    std::vector<std::string> scans;
    LibraryTabContext context{app, manager, project, state, cache, recipes,
                              [this](const std::string& folder, uint8_t deep) {
                                  // A deep scan would show up in the recorded entry as "/x/rain
                                  // (deep)", so a comparison with the plain path also checks that
                                  // an ordinary scan was asked for.
                                  scans.push_back(folder + (deep ? " (deep)" : ""));
                                  // Raises the flag as a started scan would, though no thread runs
                                  // to lower it. The panel then shows the scan card and queues
                                  // further folders until a test or the destructor sets the flag
                                  // back to 0.
                                  manager.scanning.store(1);
                                  return true;
                              }};
    LibraryPanelFrame frame;

    // The body runs before the members are destroyed, so manager goes down with its flag at 0 even
    // if a test ended while a scan was marked as running.
    ~LibraryTabFrames() override { manager.scanning.store(0); }

    // Gives the harness a function that draws one frame. It captures this, so it must not outlive
    // the fixture. The window fills the 900 x 720 display while the panel gets 600 x 680 of it,
    // which leaves free space to the right and below where a click misses the panel.
    ImGuiHarness::DrawFn Draw() {
        return [this] {
            // Position and size apply to the next Begin, so both calls have to come before it.
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
            DrawLibraryPanel(context, ImVec2(0.0f, 0.0f), ImVec2(600.0f, 680.0f), &frame);
            ImGui::End();
        };
    }
    void Frames(int n = 1) { harness.Frames(n, Draw()); }
    // The modifiers are set before the harness clicks and cleared before the last frame, so they
    // do not leak into later input. That last frame redraws the panel after the click took effect,
    // so frame shows the result when this returns.
    void Click(ImVec2 at, bool shift = false, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyShift = shift;
        io.KeyCtrl = ctrl;
        harness.Click(at, Draw());
        io.KeyShift = false;
        io.KeyCtrl = false;
        Frames(1);
    }
    // A point on the row's name, away from its widgets.
    void ClickRow(int32_t index, bool shift = false, bool ctrl = false) {
        const LibraryPanelFrame::Row* row = frame.FindRow(index);
        // A failed ASSERT leaves only this helper. The calling test goes on, and its next
        // expectations may fail as a consequence.
        ASSERT_NE(row, nullptr) << index;
        Click(ImVec2(row->rect.Min.x + row->rect.GetWidth() * 0.4f, row->rect.GetCenter().y), shift, ctrl);
    }
    void ClickItem(const std::string& label) {
        const ImRect* item = frame.Item(label);
        // Looks the label up in what was last drawn, including any part after ##, so the item must
        // already be on screen when this is called.
        ASSERT_NE(item, nullptr) << label;
        Click(item->GetCenter());
    }
    // The first item of that label (Item gives the last).
    void ClickFirstItem(const std::string& label) {
        for (const auto& [drawn, rect] : frame.items) {
            if (drawn == label) {
                // The centre is copied and the loop left straight after the click, because Click
                // draws new frames that refill frame.items, the list being walked here.
                const ImVec2 at = rect.GetCenter();
                Click(at);
                return;
            }
        }
        ADD_FAILURE() << "no item " << label;
    }
    // Lists library indices, that is positions in manager.libraries, in the order of the recorded
    // rows. FindRow takes the same index, not the place on screen.
    std::vector<int32_t> DisplayedOrder() const {
        std::vector<int32_t> order;
        for (const auto& row : frame.rows) order.push_back(row.index);
        return order;
    }
    void OpenMenu(int32_t index) {
        const LibraryPanelFrame::Row* row = frame.FindRow(index);
        ASSERT_NE(row, nullptr);
        // The menu button has an area only while its row is hovered, so the mouse goes onto the
        // row first, 20 pixels in from the right edge, and frames are drawn to let the hover take
        // effect.
        harness.MoveMouse(ImVec2(row->rect.Max.x - 20.0f, row->rect.GetCenter().y));
        Frames(2);
        // Looked up again because the frames just drawn refilled the rows: the earlier pointer may
        // be stale, and its button area was recorded before the hover.
        row = frame.FindRow(index);
        ASSERT_GT(row->menuButtonRect.GetWidth(), 0.0f) << "the menu button shows while the row is hovered";
        Click(row->menuButtonRect.GetCenter());
    }
};

// The entry has one label before the first click and another after it, so finding one or the other
// tells whether removal is armed. Labels are compared whole, with the leading glyph and both
// spaces.
const char kRemove[] = "\xEF\x87\xB8  Remove";
const char kConfirm[] = "\xEF\x87\xB8  Confirm remove?";

}  // namespace

TEST_F(LibraryTabFrames, RowsAreSortedWithCountsBarsAndOfflineMarks) {
    // Plain byte order would put "Beta" first, since capitals sort before small letters; the
    // expected order has it last. The counts 999 and 1000 lie on either side of the first
    // thousands separator, and 1 checks the singular.
    manager.libraries = {Library("abc", 999), Library("Beta", 1000), Library("alpha2"), Library("abcd", 1)};
    manager.libraries[1].folderOffline = 1;
    app.librarySelection = {1};
    Frames(2);
    EXPECT_EQ(DisplayedOrder(), (std::vector<int32_t>{0, 3, 2, 1}));  // abc, abcd, alpha2, Beta
    EXPECT_EQ(frame.FindRow(0)->countText, "999 files");
    EXPECT_EQ(frame.FindRow(1)->countText, "1,000 files");
    EXPECT_EQ(frame.FindRow(3)->countText, "1 file");
    for (const float h : frame.FindRow(2)->barHeights) EXPECT_EQ(h, 1.5f) << "no files: five bars of 1.5";
    // All files of the library have the same energies, so their number does not change the shape.
    // The peak band of 1.0 gets the full 14 and the band of 0.6 gets 14 * 0.6 = 8.4.
    EXPECT_FLOAT_EQ(frame.FindRow(0)->barHeights[2], 14.0f);
    EXPECT_FLOAT_EQ(frame.FindRow(0)->barHeights[1], 14.0f * 0.6f);
    const auto* offline = frame.FindRow(1);
    EXPECT_TRUE(offline->offlineMark);
    EXPECT_FALSE(offline->checkbox);
    EXPECT_TRUE(offline->selected) << "an offline row keeps its highlight";
    EXPECT_TRUE(frame.FindRow(0)->checkbox);
    EXPECT_FALSE(frame.emptyState);
}

TEST_F(LibraryTabFrames, EmptyStateOnlyWithoutLibrariesScanOrMissingSources) {
    Frames(2);
    EXPECT_TRUE(frame.emptyState);
    EXPECT_TRUE(frame.HasText("No palettes yet."));
    // Each condition is tried alone: the scan flag, a missing source and a library are set in
    // turn, and the one before is cleared first, so each has to hide the empty state by itself.
    manager.scanning.store(1);
    Frames(1);
    EXPECT_FALSE(frame.emptyState);
    EXPECT_TRUE(frame.scanCard);
    manager.scanning.store(0);
    app.missingSources.push_back(MissingSource{"00000000000000aa", "/gone/x.wav", "x.wav", 1, 0});
    Frames(1);
    EXPECT_FALSE(frame.emptyState);
    app.missingSources.clear();
    manager.libraries = {Library("a")};
    Frames(1);
    EXPECT_FALSE(frame.emptyState);
}

TEST_F(LibraryTabFrames, ClicksSelectRangesAndToggleWithCtrl) {
    // The names are already in sorted order, so index and place on screen agree and a range of
    // rows is also a range of indices.
    for (const char* name : {"a", "b", "c", "d", "e"}) manager.libraries.push_back(Library(name, 3));
    Frames(2);
    // No row was clicked before, so there is no anchor to extend from: Shift selects just this row
    // and makes it the anchor. The next Shift click, on row 3, then spans 1 to 3.
    ClickRow(1, /*shift=*/true);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1}));
    EXPECT_EQ(app.librarySelectionAnchor, 1);
    ClickRow(3, true);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1, 2, 3}));
    ClickRow(2, false, /*ctrl=*/true);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1, 3}));
    EXPECT_EQ(app.librarySelectionAnchor, 1) << "removing keeps the anchor";
    // The range runs from the kept anchor 1 to row 4, so row 2, taken out by the Ctrl click, is
    // selected again.
    ClickRow(4, true);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1, 2, 3, 4}));
    ClickRow(0);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{0}));
    EXPECT_EQ(app.librarySelectionAnchor, 0);
}

TEST_F(LibraryTabFrames, UntickingASelectedRowUntoggledTheWholeSelection) {
    for (const char* name : {"a", "b", "c", "d"}) manager.libraries.push_back(Library(name, 2));
    app.librarySelection = {0, 1, 2};
    Frames(2);
    // Row 1 is one of the selected rows, so its new state goes to 0, 1 and 2 alike, while row 3
    // outside the selection stays enabled.
    Click(frame.FindRow(1)->checkboxRect.GetCenter());
    EXPECT_EQ(manager.libraries[0].enabled, 0);
    EXPECT_EQ(manager.libraries[1].enabled, 0);
    EXPECT_EQ(manager.libraries[2].enabled, 0);
    EXPECT_EQ(manager.libraries[3].enabled, 1);
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{0, 1, 2})) << "the check box does not reach the row";

    Click(frame.FindRow(3)->checkboxRect.GetCenter());
    EXPECT_EQ(manager.libraries[3].enabled, 0);
    Click(frame.FindRow(3)->checkboxRect.GetCenter());
    EXPECT_EQ(manager.libraries[3].enabled, 1);
    EXPECT_EQ(manager.libraries[0].enabled, 0) << "an unselected row changes only itself";
}

TEST_F(LibraryTabFrames, CoverageWithEveryLibraryDisabled) {
    manager.libraries = {Library("a", 4), Library("b", 2)};
    Frames(2);
    EXPECT_TRUE(frame.HasText("6 files, 2 libraries"));
    // Comparing two bars leaves their absolute scale open: the peak band at 1.0 over its neighbour
    // at 0.6 gives about 1.67.
    EXPECT_FLOAT_EQ(frame.coverageHeights[2] / frame.coverageHeights[1], 1.0f / 0.6f);
    for (LibraryIndex& library : manager.libraries) library.enabled = 0;
    Frames(1);
    for (const float h : frame.coverageHeights) EXPECT_EQ(h, 0.0f);
    EXPECT_TRUE(frame.HasText("0 files, 0 libraries"));
    // The opacity depends on whether libraries exist, not on whether they are enabled: 200 here
    // with both switched off, 40 further down once the list is empty.
    EXPECT_EQ(frame.coverageAlpha, 200u);
    manager.libraries = {Library("c", 1)};
    Frames(1);
    EXPECT_TRUE(frame.HasText("1 file, 1 library"));
    manager.libraries.clear();
    Frames(1);
    EXPECT_EQ(frame.coverageAlpha, 40u);
}

TEST_F(LibraryTabFrames, DroppedFoldersScanTheFirstAndQueueTheRest) {
    manager.libraries = {Library("Doors")};
    // Covers four cases: the first folder starts a scan, the second has a trailing slash that must
    // not end up in its label, the third simply queues, and the last is the folder of the loaded
    // library "Doors" written with a slash, which must be neither scanned nor queued.
    app.droppedFolders = {"/x/rain", "/x/wind/", "/y/fire", "/sounds/Doors/"};
    Frames(1);
    EXPECT_EQ(scans, (std::vector<std::string>{"/x/rain"}));
    EXPECT_TRUE(frame.scanCard);
    EXPECT_TRUE(frame.HasText("wind"));
    EXPECT_TRUE(frame.HasText("fire"));
    EXPECT_EQ(manager.pendingRescanLabels, (std::vector<std::string>{"wind", "fire"}));

    // The queue's cross takes path and label; the scan's cross clears the scanning flag at once.
    ClickFirstItem("\xEF\x80\x8D##qrm");
    // The first cross belongs to "wind". Path and label sit in two parallel lists, so both have to
    // lose the same position or later labels would name the wrong folder.
    EXPECT_EQ(manager.pendingRescans, (std::vector<std::string>{"/y/fire"}));
    EXPECT_EQ(manager.pendingRescanLabels, (std::vector<std::string>{"fire"}));
    ClickItem("\xEF\x80\x8D##scancancel");
    EXPECT_EQ(manager.scanning.load(), 0);
    Frames(1);
    EXPECT_FALSE(frame.scanCard);
}

TEST_F(LibraryTabFrames, AddFolderAsksTheFolderHookOnTheNextFrame) {
    app.pickFolderHook = ChooseFolder;
    gChosenFolder = "/picked/Foley";
    Frames(2);
    // Click ends with a frame of its own, so when this returns the hook has answered and the scan
    // callback has recorded the folder.
    ClickItem("\xEF\x99\x9E Add Folder##libscan");
    EXPECT_EQ(scans, (std::vector<std::string>{"/picked/Foley"}));
    EXPECT_TRUE(frame.scanCard);
}

TEST_F(LibraryTabFrames, RemoveTakesTwoStepsAndClosingTheMenuDisarmsIt) {
    for (const char* name : {"a", "b", "c", "d", "e"}) manager.libraries.push_back(Library(name, 1));
    // Indices on both sides of the removed library 2: entry 1 has to stay, while 3 and 4 and the
    // anchor 3 have to move down by one to keep pointing at the same libraries.
    app.librarySelection = {1, 3, 4};
    app.librarySelectionAnchor = 3;
    Frames(2);
    OpenMenu(2);
    ASSERT_NE(frame.Item(kRemove), nullptr);
    ClickItem(kRemove);
    EXPECT_EQ(state.confirmRemoveIndex, 2);
    ASSERT_NE(frame.Item(kConfirm), nullptr) << "the menu stays open and asks";

    // Closing the menu (a click outside it) disarms the entry.
    Click(ImVec2(800.0f, 700.0f));
    // The click at (800, 700) lies inside the window but outside the 600 x 680 panel, so it closes
    // the menu without hitting a row. -1 means no entry is armed.
    EXPECT_EQ(state.confirmRemoveIndex, -1);
    EXPECT_EQ(manager.libraries.size(), 5u);

    // The reopened menu has to offer the plain entry again and need both clicks, which shows that
    // the first attempt left nothing armed.
    OpenMenu(2);
    ClickItem(kRemove);
    ClickItem(kConfirm);
    ASSERT_EQ(manager.libraries.size(), 4u);
    EXPECT_EQ(manager.libraries[2].name, "d");
    EXPECT_EQ(app.librarySelection, (std::set<int32_t>{1, 2, 3}));
    EXPECT_EQ(app.librarySelectionAnchor, 2);
}

TEST_F(LibraryTabFrames, RenameFromTheMenuEnterCommitsEscapeRestores) {
    manager.libraries = {Library("Rain", 1), Library("Wind", 1)};
    project.events.resize(1);
    // Filters refer to libraries by name, so a rename has to reach events and recipes. The space
    // after the comma is there on purpose: the rewritten list is expected as "Storm,Wind", without
    // it.
    project.events[0].libFilter.Set("Rain, Wind");
    recipes.resize(1);
    recipes[0].libFilter.Set("Rain");
    Frames(2);
    OpenMenu(0);
    ClickItem("\xEF\x8C\x83  Rename");
    EXPECT_EQ(app.libraryRenameIndex, 0);
    EXPECT_EQ(app.libraryRenameBuffer.view(), "Rain");
    Frames(2);
    EXPECT_FALSE(app.libraryRenameFocus) << "the field took the focus";
    // The typed text replaces the old name instead of being added to it: the commit is expected to
    // give "Storm", not "RainStorm".
    harness.TypeText("Storm");
    Frames(1);
    harness.PressKey(ImGuiKey_Enter, Draw());
    EXPECT_EQ(manager.libraries[0].name, "Storm");
    EXPECT_EQ(app.libraryRenameIndex, -1);
    EXPECT_EQ(project.events[0].libFilter.view(), "Storm,Wind");
    EXPECT_EQ(recipes[0].libFilter.view(), "Storm");

    // Escape restores the old text: the commit that follows changes nothing.
    OpenMenu(0);
    ClickItem("\xEF\x8C\x83  Rename");
    Frames(2);
    harness.TypeText("Gale");
    Frames(1);
    harness.PressKey(ImGuiKey_Escape, Draw());
    Frames(1);
    EXPECT_EQ(manager.libraries[0].name, "Storm");
    EXPECT_EQ(app.libraryRenameIndex, -1);

    // A name another library has (ignoring case) is refused with a status line.
    OpenMenu(0);
    ClickItem("\xEF\x8C\x83  Rename");
    Frames(2);
    harness.TypeText("WIND");
    Frames(1);
    harness.PressKey(ImGuiKey_Enter, Draw());
    EXPECT_EQ(manager.libraries[0].name, "Storm");
    // The message quotes the other library's own spelling, "Wind", not the typed "WIND".
    EXPECT_TRUE(frame.HasText("Can't rename: another library is named Wind"));
}

TEST_F(LibraryTabFrames, ChannelLayoutMenuRequestsAFullRebuildOnlyForAnotherLayout) {
    manager.libraries = {Library("Rain", 1)};
    Frames(2);
    OpenMenu(0);
    // The layouts sit in a submenu that opens on hover, so the mouse rests on its entry for a few
    // frames before the layout can be clicked.
    harness.MoveMouse(frame.Item("\xEF\x9A\x82  Channel layout")->GetCenter());
    Frames(3);
    ClickItem("Auto");
    EXPECT_EQ(app.buildRequest.mode, 0) << "the marked layout does nothing";
    // Choosing an entry closed the menu, so it has to be opened again for the second choice.
    OpenMenu(0);
    harness.MoveMouse(frame.Item("\xEF\x9A\x82  Channel layout")->GetCenter());
    Frames(3);
    ClickItem("Surround");
    EXPECT_EQ(manager.libraries[0].paletteInterpret, 1);
    EXPECT_EQ(app.buildRequest.mode, 2);
}

TEST_F(LibraryTabFrames, SavePaletteCardGroupsTicksAndSaves) {
    TempDir dir;
    const std::string slam = dir / "door_slam_01.wav";
    const std::string creak = dir / "DoorCreak.wav";
    const std::string wind = dir / "wind.wav";
    // Real audio has to be on disk here, because saving drops files it cannot use; the next test
    // shows the outcome when none is left.
    WriteTone(slam, 200.0);
    WriteTone(creak, 400.0);
    WriteTone(wind, 800.0);
    project.events.resize(2);
    // Only the second event has a preset name, which becomes its group's label. The first has
    // none, so its label is made from words in the file names.
    project.events[1].presetName.Set("Wind");
    project.results.resize(3);
    project.results[0].filepath = slam;
    project.results[0].eventIdx = 0;
    project.results[1].filepath = creak;
    project.results[1].eventIdx = 0;
    project.results[2].filepath = wind;
    project.results[2].eventIdx = 1;
    project.hasResults = true;
    app.projectPath = dir / "Film.qvp";
    Frames(2);
    ASSERT_TRUE(frame.saveEnabled);
    ClickItem("\xEF\x8E\xA5 Save Palette##libsave");
    ASSERT_TRUE(app.librarySaveCardOpen);
    EXPECT_TRUE(frame.HasText("SAVE PALETTE"));
    EXPECT_TRUE(frame.HasText("3 files selected"));
    // "door" occurs in both names and comes first; the number in door_slam_01 is left out and
    // DoorCreak is split at its capital. "slam" and "creak" occur once each, so either order of
    // the two is accepted.
    const std::string doorGroup = frame.Item("door, slam, creak  \xE2\x80\x94  2 files") ? "door, slam, creak" : "door, creak, slam";
    const std::string doorLabel = doorGroup + "  \xE2\x80\x94  2 files";
    const std::string windLabel = "Wind  \xE2\x80\x94  1 file";
    ASSERT_NE(frame.Item(doorLabel), nullptr);
    ASSERT_NE(frame.Item(windLabel), nullptr);

    // Both groups start ticked. Clearing them goes from 3 files to 0 and disables saving; ticking
    // Wind gives 1, and ticking the door group brings back all 3.
    ClickItem(doorLabel);
    ClickItem(windLabel);
    EXPECT_TRUE(frame.HasText("0 files selected"));
    EXPECT_FALSE(frame.saveEnabled);
    ClickItem(windLabel);
    EXPECT_TRUE(frame.HasText("1 file selected"));
    ClickItem(doorLabel);
    ClickItem("\xEF\x83\x87  Save 3 files");
    EXPECT_FALSE(app.librarySaveCardOpen);
    ASSERT_EQ(manager.libraries.size(), 1u);
    EXPECT_EQ(manager.libraries[0].name, doorGroup + " + Wind");
    EXPECT_EQ(manager.libraries[0].files.size(), 3u);
    EXPECT_EQ(app.libraryRenameIndex, 0) << "the new palette enters rename mode";
    EXPECT_TRUE(frame.HasText(doorGroup + " + Wind: 3 files")) << ::testing::PrintToString(frame.texts);
    EXPECT_TRUE(frame.FindRow(0)->renaming);
    harness.PressKey(ImGuiKey_Enter, Draw());
    EXPECT_TRUE(frame.FindRow(0)->paletteTag) << "the tag follows the name once rename mode ends";
}

TEST_F(LibraryTabFrames, SavePaletteWithNothingUsableSaysSo) {
    project.hasResults = true;
    project.results.resize(1);
    // This file does not exist, yet the card lists and counts it: that it is unusable comes out
    // only when saving.
    project.results[0].filepath = "/nowhere/gone.wav";
    Frames(2);
    ClickItem("\xEF\x8E\xA5 Save Palette##libsave");
    ASSERT_TRUE(app.librarySaveCardOpen);
    EXPECT_TRUE(frame.HasText("Project Sounds  \xE2\x80\x94  1 file"));
    ClickItem("\xEF\x83\x87  Save 1 file");
    EXPECT_FALSE(app.librarySaveCardOpen);
    EXPECT_TRUE(frame.HasText("No valid audio files found."));
    EXPECT_EQ(app.libraryRenameIndex, -1);

    // hasResults stays true while the list is empty, so the button can still be clicked, but it
    // reports the lack of files instead of opening the card.
    project.results.clear();
    ClickItem("\xEF\x8E\xA5 Save Palette##libsave");
    EXPECT_FALSE(app.librarySaveCardOpen);
    EXPECT_TRUE(frame.HasText("No audio files to save."));
}

TEST_F(LibraryTabFrames, MissingSourcesLocateAndUseAnyway) {
    TempDir dir;
    // Both files have the same name and the same size of 3000 bytes and differ only in content, so
    // a comparison of name and size could not tell them apart.
    const std::string original = dir.Write("old/x.aif", std::string(3000, 'x'));
    const std::string other = dir.Write("new/x.aif", std::string(3000, 'y'));
    // The file has to be identified while it still exists: this puts its id into the cache, and
    // the panel later relinks that id.
    const FileRef ref = IdentifyFile(cache, original);
    fs::remove(original);
    // The last two numbers are the uses by events and by palettes. A palette count of 0 is left
    // out of the text, as the second entry shows.
    app.missingSources.push_back(MissingSource{ref.id, original, "x.aif", 2, 1});
    app.missingSources.push_back(MissingSource{"00000000000000ab", "/gone/take", "take", 1, 0});
    app.openFileHook = ChooseFile;
    Frames(2);
    EXPECT_TRUE(frame.HasText("\xEF\x84\xA7  MISSING SOURCES (2)"));
    EXPECT_TRUE(frame.HasText("used by 2 events, 1 palette"));
    EXPECT_TRUE(frame.HasText("used by 1 event"));

    gChosenFile = dir / "unreadable.aif";
    ClickItem("Locate...##msFile");  // the last block's button: "take"
    // "take" has no extension, so the dialog is asked for "wav"; for x.aif below it is asked for
    // "aif".
    EXPECT_EQ(gAskedExtension, "wav");
    EXPECT_EQ(app.toastText, "Could not read the selected file");

    // The first block's Locate: other content waits for "Use anyway".
    gChosenFile = other;
    ClickFirstItem("Locate...##msFile");
    EXPECT_EQ(gAskedExtension, "aif");
    EXPECT_EQ(state.pendingForceId, ref.id);
    EXPECT_TRUE(frame.HasText("Selected file has different content."));
    app.toastText.clear();
    ClickItem("Use anyway##msForce");
    EXPECT_TRUE(state.pendingForceId.empty());
    EXPECT_EQ(app.toastText, "Relinked 1 file");
    // Relinking keeps the id and changes where it points: the old id now yields the new path, so
    // whatever refers to the id need not change.
    FileRef now;
    ASSERT_TRUE(LookupFileRef(cache, ref.id, &now));
    EXPECT_EQ(now.path, other);
    // The project here is empty and uses no sources, so the refresh drops the "take" entry as
    // well, although that one was not relinked.
    EXPECT_TRUE(app.missingSources.empty()) << "the list was refreshed from the project";
}

TEST_F(LibraryTabFrames, RelinkAllWithNothingFoundSaysSo) {
    app.missingSources.push_back(MissingSource{"00000000000000ac", "/gone/a.wav", "a.wav", 1, 0});
    Frames(2);
    ClickItem("Relink all##msRelinkAll");
    EXPECT_EQ(app.toastText, "No matching files found");
}
