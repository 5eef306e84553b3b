// The events list through headless frames: dragging rows onto folder headers and the drop zone, the
// layer rows' name audition, and the next-sound button's job finding its layer after a deletion.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <mutex>
#include <set>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/ShellTestState.h"
#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/EventOps.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "support/ImGuiHarness.h"
#include "tests/app/CommandFixtures.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/events/EventsList.h"
#include "ui/events/EventsTab.h"

namespace {

using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

ImVec2 Centre(const EventsListItem& item) { return ImVec2(std::floor((item.min.x + item.max.x) * 0.5f), std::floor((item.min.y + item.max.y) * 0.5f)); }

class EventsListFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        ui.Frame(draw);
    }
    void TearDown() override {
        ui.SetModifiers(false, false, false);
        Reset();
        GetLibraryManager().libraries.clear();
    }
    void Reset() {
        ResetShellState();
        command_test::ResetCommandState();
        app.collapsedGroups.clear();
        app.linkedGroups.clear();
        app.groupRenameSource.clear();
        app.auditionLayerIndex = -1;
        app.lastSoloLayer = -1;
        app.banMutedLayers.clear();
        app.cachedEventCount = 0;
        app.cachedLayerRevision = -1;
        project.totalDuration = 60.0f;
    }
    int32_t Add(float time, const char* folder, int32_t layers = 0) {
        const int32_t e = command_test::AddBuiltEvent(time, kKindSpot, layers, 0.0f);
        project.events[static_cast<size_t>(e)].folder.Set(folder);
        return e;
    }
    const EventsListItem* Row(int32_t e) const {
        for (const EventsListItem& r : EventsListLastFrame().rows) {
            if (r.index == e) return &r;
        }
        return nullptr;
    }
    const EventsListItem* Header(const std::string& name) const {
        for (const EventsListItem& h : EventsListLastFrame().headers) {
            if (h.name == name) return &h;
        }
        return nullptr;
    }
    const EventsListItem* Find(const std::vector<EventsListItem>& list, int32_t index) const {
        for (const EventsListItem& item : list) {
            if (item.index == index) return &item;
        }
        return nullptr;
    }
    std::string Folder(int32_t e) const { return std::string(project.events[static_cast<size_t>(e)].folder.view()); }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    ImGuiHarness::DrawFn draw = [this] {
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
        ImGui::Begin("##main", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus);
        ImGui::PopStyleVar();
        DrawEventsTab(ImGui::GetWindowDrawList(), layout);
        ImGui::End();
    };
};

TEST_F(EventsListFramesTest, DraggingRowsMovesTheSelectionIntoAFolderAndOutAgain) {
    const int32_t rain = Add(1.0f, "Rain");
    const int32_t a = Add(2.0f, "");
    const int32_t b = Add(3.0f, "");
    app.selectedEvents = {a, b};
    app.primaryEventIndex = a;
    ui.Frames(2, draw);
    ASSERT_NE(Row(a), nullptr);
    ASSERT_NE(Header("Rain"), nullptr);
    EXPECT_EQ(EventsListLastFrame().headers.size(), 1u) << "the ungrouped events have no header";

    ui.Drag(0, Centre(*Row(a)), Centre(*Header("Rain")), 8, draw);
    ui.Frame(draw);
    EXPECT_EQ(Folder(a), "Rain");
    EXPECT_EQ(Folder(b), "Rain");
    EXPECT_EQ(Folder(rain), "Rain");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);

    ui.Frame(draw);
    ASSERT_NE(Row(b), nullptr);
    ui.Drag(0, Centre(*Row(b)), Centre(EventsListLastFrame().dropZone), 8, draw);
    ui.Frame(draw);
    EXPECT_EQ(Folder(a), "");
    EXPECT_EQ(Folder(b), "");
    EXPECT_EQ(Folder(rain), "Rain");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 2u);
}

TEST_F(EventsListFramesTest, DraggingAnUnselectedRowSelectsItFirst) {
    Add(1.0f, "Rain");
    const int32_t a = Add(2.0f, "");
    const int32_t b = Add(3.0f, "");
    app.selectedEvents = {b};
    app.primaryEventIndex = b;
    ui.Frames(2, draw);
    ui.Drag(0, Centre(*Row(a)), Centre(*Header("Rain")), 8, draw);
    ui.Frame(draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{a});
    EXPECT_EQ(Folder(a), "Rain");
    EXPECT_EQ(Folder(b), "");
}

TEST_F(EventsListFramesTest, ClickingTheOnlySelectedRowOpensItsLayersAndTheNameSolos) {
    const int32_t e = Add(2.0f, "", 2);
    project.results[1].name = "thunder";
    ui.Frames(2, draw);
    ui.Click(Centre(*Row(e)), draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{e});
    EXPECT_EQ(app.secondaryEventIndex, -1);
    ui.Click(Centre(*Row(e)), draw);
    EXPECT_EQ(app.secondaryEventIndex, e);
    ui.Frame(draw);
    const EventsListItem* name = Find(EventsListLastFrame().layerNames, 1);
    ASSERT_NE(name, nullptr) << "the open event shows its layer rows";
    EXPECT_EQ(EventsListLastFrame().layerNames.size(), 2u);

    ui.Click(Centre(*name), draw);
    EXPECT_EQ(app.auditionLayerIndex, 1);
    EXPECT_EQ(engine.soloBlock.load(), 1);
    EXPECT_TRUE(engine.playing.load());
    EXPECT_TRUE(app.isPlaying);
    EXPECT_FLOAT_EQ(app.playheadTime, project.results[1].startTime);

    // A click on the row ends the solo (and closes the layers again).
    ui.Frame(draw);
    ui.Click(Centre(*Row(e)), draw);
    EXPECT_EQ(engine.soloBlock.load(), -1);
    EXPECT_EQ(app.lastSoloLayer, 1);
}

TEST_F(EventsListFramesTest, TheNextSoundButtonStartsOneJobThatFindsItsLayerById) {
    GetLibraryManager().libraries.assign(1, LibraryIndex());
    LibraryFile file;
    file.path = "/lib/rain.wav";
    file.stem = "rain";
    file.duration = 3.0f;
    GetLibraryManager().libraries[0].files.push_back(file);
    Add(1.0f, "", 1);
    const int32_t e = Add(4.0f, "", 1);
    project.results[1].filepath = "/old/hail.wav";
    const int32_t id = project.results[1].id;
    app.selectedEvents = {e};
    app.primaryEventIndex = e;
    app.secondaryEventIndex = e;
    ui.Frames(2, draw);
    const EventsListItem* next = Find(EventsListLastFrame().layerNext, 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(EventsListLastFrame().layerNext.size(), 1u);
    {
        // The job waits for the project mutex while an earlier event and its layer are deleted.
        std::lock_guard<std::recursive_mutex> hold(project.mutex);
        ui.Click(Centre(*next), draw);
        EXPECT_TRUE(app.busyJob.busy.load());
        EXPECT_FALSE(app.busyJob.modal);
        EXPECT_EQ(app.busyJob.label.view(), "Loading next sound\xE2\x80\xA6");
        EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
        RemoveEvent(project, 0);
    }
    app.busyJob.snapshotPending = false;
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    ASSERT_EQ(project.results.size(), 1u);
    EXPECT_EQ(project.results[0].id, id);
    EXPECT_EQ(project.results[0].filepath, "/lib/rain.wav");
    ASSERT_EQ(project.results[0].history.size(), 1u);
    EXPECT_EQ(project.results[0].history[0].filepath, "/old/hail.wav");
}

TEST_F(EventsListFramesTest, WhileAJobHoldsTheProjectNoLayerRowIsDrawn) {
    const int32_t e = Add(1.0f, "", 2);
    app.selectedEvents = {e};
    app.primaryEventIndex = e;
    app.secondaryEventIndex = e;
    ui.Frame(draw);
    EXPECT_EQ(EventsListLastFrame().layerNames.size(), 2u);
    std::thread holder;
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    bool release = false;
    holder = std::thread([&] {
        std::lock_guard<std::recursive_mutex> hold(project.mutex);
        std::unique_lock<std::mutex> lk(m);
        locked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return locked; });
    }
    ui.Frame(draw);
    EXPECT_FALSE(EventsListLastFrame().projectHeld);
    EXPECT_TRUE(EventsListLastFrame().layerNames.empty());
    EXPECT_NE(Row(e), nullptr) << "the rows stay, from last frame's cache";
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
}

TEST_F(EventsListFramesTest, HeaderDoubleClickRenamesTheFolderInline) {
    Add(1.0f, "Rain");
    Add(2.0f, "Rain");
    ui.Frames(2, draw);
    ui.DoubleClick(Centre(*Header("Rain")), draw);
    EXPECT_EQ(app.groupRenameSource, "Rain");
    ui.Frame(draw);
    ui.PressKey(ImGuiKey_A, draw, true);
    ui.TypeText("Storm");
    ui.Frame(draw);
    ui.PressKey(ImGuiKey_Enter, draw);
    ui.Frame(draw);
    EXPECT_EQ(Folder(0), "Storm");
    EXPECT_EQ(Folder(1), "Storm");
    EXPECT_TRUE(app.groupRenameSource.empty());
}

}  // namespace

namespace {

TEST_F(EventsListFramesTest, APlainClickOnARowOfASelectionSelectsItAloneOnRelease) {
    const int32_t a = Add(1.0f, "");
    const int32_t b = Add(2.0f, "");
    app.selectedEvents = {a, b};
    app.primaryEventIndex = a;
    ui.Frames(2, draw);
    ui.Click(Centre(*Row(b)), draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{b});
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 0u);
}

}  // namespace
