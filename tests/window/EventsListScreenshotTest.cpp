// Screenshots of the real window's Events tab: the list with a linked folder, a folded folder and
// ungrouped events, the open event's layer rows (one banned, one soloed) under the strip with a selected
// scene; and the batch editor of three selected events. The PNG files land in the test output folder for
// a look; the checks find the list's rows where the frame says it drew them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/AppState.h"
#include "model/Project.h"
#include "support/WindowScreenshot.h"
#include "ui/events/EventsList.h"
#include "ui/timeline/TimelineColors.h"

namespace {

// Pixels lie row by row, four bytes each: in a frame 1280 wide, x = 2, y = 1 starts at byte (1280
// + 2) * 4 = 5128. There is no range check here, so the caller must keep x and y inside the frame.
const uint8_t* Pixel(const FramePixels& f, int x, int y) {
    return f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
}

// Compares red, green and blue only. The packed colour holds red in its lowest byte, so 0x332211
// asks for 0x11, 0x22, 0x33. Each channel may differ by up to the tolerance, inclusive. A point
// outside the frame is a mismatch and is never read.
bool Near(const FramePixels& f, int x, int y, uint32_t packed, int tolerance = 6) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return false;
    const uint8_t* p = Pixel(f, x, y);
    const int want[3] = {static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0xFF),
                         static_cast<int>((packed >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c) {
        if (std::abs(p[c] - want[c]) > tolerance) return false;
    }
    return true;
}

void AddEvent(float time, int32_t kind, const char* folder, int32_t layers) {
    Project& project = GetProject();
    Event e;
    e.time = time;
    e.shape = kind;
    e.duration = 2.0f;
    e.folder.Set(folder);
    e.keywords.Set(kind == kKindFill ? "rain street" : "door slam");
    project.events.push_back(e);
    // Layers refer to their event by its position in the list, so the index is taken after the
    // event is appended.
    const auto index = static_cast<int32_t>(project.events.size()) - 1;
    for (int32_t l = 0; l < layers; ++l) {
        LayerResult layer;
        layer.eventIdx = index;
        // Layers start a tenth of a second apart: an event at 1.0 with three layers gets starts
        // 1.0, 1.1, 1.2 and weights 0.2, 0.4, 0.6.
        layer.startTime = time + 0.1f * static_cast<float>(l);
        layer.duration = 1.0f;
        layer.weight = 0.2f * static_cast<float>(l + 1);
        layer.name = "take_" + std::to_string(index) + "_" + std::to_string(l);
        layer.filepath = "/sounds/" + layer.name + ".wav";
        project.results.push_back(layer);
    }
}

// The tests address events by index, so the order of the AddEvent calls matters: 0 and 1 are in
// Doors, 3 and 4 in Footsteps, and 2, 5 and 6 have no folder. Clearing the lists first makes the
// indices start at 0.
void ListScene() {
    Project& project = GetProject();
    AppState& app = GetAppState();
    project.events.clear();
    project.results.clear();
    project.scenes.clear();
    project.totalDuration = 60.0f;
    AddEvent(1.0f, kKindSpot, "Doors", 3);
    AddEvent(3.0f, kKindSpot, "Doors", 2);
    AddEvent(5.0f, kKindBloom, "", 4);
    // Added after Doors but earlier in time (0.2 against 1.0): the first test expects this
    // folder's header on top, which insertion order would not give.
    AddEvent(0.2f, kKindScatter, "Footsteps", 2);
    AddEvent(0.5f, kKindScatter, "Footsteps", 2);
    AddEvent(12.0f, kKindSpot, "", 6);
    AddEvent(20.0f, kKindFill, "", 0);
    project.hasResults = true;
    Scene s;
    s.name.Set("Street");
    s.inTime = 0.0f;
    s.outTime = 30.0f;
    project.scenes.push_back(s);
    app.sidePanelTab = kTabEvents;
    app.selectedScene = 0;
    app.workAreaIn = 0.0f;
    app.workAreaOut = 30.0f;
    // Folders are matched by name, so these strings must equal the ones given to AddEvent.
    app.linkedGroups = {"Doors"};
    app.collapsedGroups = {"Footsteps"};
}

class EventsListScreenshotTest : public ::testing::Test {
protected:
    // The project and the application state outlive a test, so what the scene and the selections
    // put there is reset, also when an ASSERT ends the test early.
    void TearDown() override {
        AppState& app = GetAppState();
        app.selectedScene = -1;
        app.workAreaIn = app.workAreaOut = -1.0f;
        app.selectedEvents.clear();
        app.primaryEventIndex = app.secondaryEventIndex = -1;
        app.auditionLayerIndex = -1;
        app.linkedGroups.clear();
        app.collapsedGroups.clear();
        Project& project = GetProject();
        project.scenes.clear();
        project.events.clear();
        project.results.clear();
        project.bannedFiles.clear();
        project.bannedFileIds.clear();
    }
};

}  // namespace

TEST_F(EventsListScreenshotTest, FoldersRowsAndAnOpenEventWithABannedAndASoloedLayer) {
    const std::string png = TestOutputDir() + "/events-list.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 4, [] {
        ListScene();
        AppState& app = GetAppState();
        Project& project = GetProject();
        app.selectedEvents = {0};
        app.primaryEventIndex = 0;
        app.secondaryEventIndex = 0;
        // Event 0 was added first, so its third layer is also results[2].
        app.auditionLayerIndex = 2;
        app.lastSoloLayer = 2;
        // results[1] is event 0's second layer, /sounds/take_0_1.wav. The empty id keeps the two
        // ban lists equally long.
        project.bannedFiles.push_back(project.results[1].filepath);
        project.bannedFileIds.push_back("");
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const EventsListFrameInfo& info = EventsListLastFrame();
    // The folded Footsteps header comes first, its rows not drawn; the open Doors folder follows.
    ASSERT_EQ(info.headers.size(), 2u);
    EXPECT_EQ(info.headers.front().name, "Footsteps");
    EXPECT_EQ(info.headers.back().name, "Doors");
    // The banned layer still counts among the open event's three.
    EXPECT_EQ(info.layerNames.size(), 3u);
    EXPECT_TRUE(GetProject().results[1].muted) << "the banned layer's row muted it";
    ASSERT_FALSE(info.rows.empty());
    const EventsListItem& row = info.rows.front();
    // The selected row's left accent bar, and the list's background beside the rows.
    EXPECT_FALSE(Near(shot.frame, static_cast<int>(row.min.x) + 1, static_cast<int>(row.min.y + 8.0f), ColListBg()));
    // Together with the check one pixel inside the row, this brackets its left edge.
    EXPECT_TRUE(Near(shot.frame, static_cast<int>(row.min.x) - 4, static_cast<int>(row.min.y + 8.0f), ColListBg()));
}

TEST_F(EventsListScreenshotTest, TheBatchEditorOfThreeSelectedEvents) {
    const std::string png = TestOutputDir() + "/events-batch.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 4, [] {
        ListScene();
        AppState& app = GetAppState();
        // One event from the open Doors folder and two without a folder.
        app.selectedEvents = {0, 2, 5};
        app.primaryEventIndex = 0;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    EXPECT_EQ(EventsListLastFrame().rows.size(), 5u) << "two Doors, three ungrouped, Footsteps folded";
}
