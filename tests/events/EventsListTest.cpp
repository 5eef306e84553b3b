// The events list through headless frames: dragging rows onto folder headers and the drop zone, the
// layer rows' name audition, and the next-sound button's job finding its layer after a deletion.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "app/ShellTestState.h"
#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/EventOps.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "presets/PresetRecords.h"
#include "support/ImGuiHarness.h"
#include "support/MainWindowHarness.h"
#include "support/ProjectMutexJob.h"
#include "tests/app/CommandFixtures.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/events/EventsList.h"
#include "ui/events/EventsListState.h"
#include "ui/events/EventsTab.h"
#include "ui/events/SceneStripState.h"

namespace {

using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// Floors the midpoint to whole pixels: a row from x 10 to 25 has its middle at 17.5 and is clicked
// at 17.
ImVec2 Centre(const EventsListItem& item) { return ImVec2(std::floor((item.min.x + item.max.x) * 0.5f), std::floor((item.min.y + item.max.y) * 0.5f)); }

// Each test draws a frame, looks up where an item landed in EventsListLastFrame(), and aims the
// mouse there. Positions are therefore only as fresh as the last frame: after a change that moves
// or adds rows, draw again before looking one up. The app, project and engine are process-wide
// objects held by reference, so state is cleared both before and after a test.
class EventsListFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        ui.Frame(draw);
    }
    // The modifiers are released while the ImGui harness still exists, and the libraries are
    // emptied here because Reset does not touch them itself.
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
        // Nothing cached for an earlier project may carry over, so the count and the revision go
        // back to values that describe no events.
        app.cachedEventCount = 0;
        app.cachedLayerRevision = -1;
        project.totalDuration = 60.0f;
    }
    // Returns an index into project.events, not an id, so deleting an earlier event makes it
    // stale. The third argument is the number of layers the event gets in project.results.
    int32_t Add(float time, const char* folder, int32_t layers = 0) {
        const int32_t e = command_test::AddBuiltEvent(time, kKindSpot, layers, 0.0f);
        project.events[static_cast<size_t>(e)].folder.Set(folder);
        return e;
    }
    // Gives null when the event had no row in the last frame. The pointer leads into the last
    // frame's record, so copy the item if it must be compared across frames.
    const EventsListItem* Row(int32_t e) const {
        for (const EventsListItem& r : EventsListLastFrame().rows) {
            if (r.index == e) return &r;
        }
        return nullptr;
    }
    // Looks up by the folder name as drawn: once a rename has been drawn, the old name gives null.
    const EventsListItem* Header(const std::string& name) const {
        for (const EventsListItem& h : EventsListLastFrame().headers) {
            if (h.name == name) return &h;
        }
        return nullptr;
    }
    // For the layer lists the index counts in project.results over the whole project, not within
    // the event, so index 1 can be the only layer of the second event.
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
    // The window starts at the origin, covers the display and has no padding, so layout
    // coordinates and mouse coordinates agree. The padding is popped right after Begin, which has
    // read it by then, so windows opened inside keep the default one.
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

// Dragging one selected row carries the whole selection: a is dragged but b moves too, and each
// drag adds a single undo entry however many events it moves. The event already in Rain must stay
// there through both drags.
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

    // The rows were laid out anew once they joined Rain, so b's place is read from a frame drawn
    // after the move.
    ui.Frame(draw);
    ASSERT_NE(Row(b), nullptr);
    ui.Drag(0, Centre(*Row(b)), Centre(EventsListLastFrame().dropZone), 8, draw);
    ui.Frame(draw);
    EXPECT_EQ(Folder(a), "");
    EXPECT_EQ(Folder(b), "");
    EXPECT_EQ(Folder(rain), "Rain");
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 2u);
}

// The selection starts as b alone and the drag starts on a. The selection must become a before the
// drop is applied, otherwise b would end up in Rain.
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

// The clicks depend on each other. The first only selects the row, the second finds it already the
// sole selection and opens its layers, a click on a layer's name then solos it, and a last click
// on the row ends the solo.
TEST_F(EventsListFramesTest, ClickingTheOnlySelectedRowOpensItsLayersAndTheNameSolos) {
    const int32_t e = Add(2.0f, "", 2);
    project.results[1].name = "thunder";
    ui.Frames(2, draw);
    ui.Click(Centre(*Row(e)), draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{e});
    EXPECT_EQ(app.secondaryEventIndex, -1);
    ui.Click(Centre(*Row(e)), draw);
    EXPECT_EQ(app.secondaryEventIndex, e);
    // The click opens the event, but its layer rows must be drawn once before they have places to
    // look up.
    ui.Frame(draw);
    const EventsListItem* name = Find(EventsListLastFrame().layerNames, 1);
    ASSERT_NE(name, nullptr) << "the open event shows its layer rows";
    EXPECT_EQ(EventsListLastFrame().layerNames.size(), 2u);

    ui.Click(Centre(*name), draw);
    EXPECT_EQ(app.auditionLayerIndex, 1);
    // The solo is given as the layer's index in project.results, with -1 for none, and playback
    // starts from that layer's own start time.
    EXPECT_EQ(engine.soloBlock.load(), 1);
    EXPECT_TRUE(engine.playing.load());
    EXPECT_TRUE(app.isPlaying);
    EXPECT_FLOAT_EQ(app.playheadTime, project.results[1].startTime);

    // A click on the row ends the solo (and closes the layers again).
    ui.Frame(draw);
    ui.Click(Centre(*Row(e)), draw);
    // The engine forgets the solo while lastSoloLayer still remembers which layer it was.
    EXPECT_EQ(engine.soloBlock.load(), -1);
    EXPECT_EQ(app.lastSoloLayer, 1);
}

TEST_F(EventsListFramesTest, TheNextSoundButtonStartsOneJobThatFindsItsLayerById) {
    // The library holds one file, so the sound the job picks is known beforehand.
    GetLibraryManager().libraries.assign(1, LibraryIndex());
    LibraryFile file;
    file.path = "/lib/rain.wav";
    file.stem = "rain";
    file.duration = 3.0f;
    GetLibraryManager().libraries[0].files.push_back(file);
    // This earlier event owns results[0], which puts the tested layer at results[1]. Removing the
    // event later shifts that layer to index 0, so a job that kept the index would miss it.
    Add(1.0f, "", 1);
    const int32_t e = Add(4.0f, "", 1);
    project.results[1].filepath = "/old/hail.wav";
    // The id is what stays the same when the layer's index changes from 1 to 0.
    const int32_t id = project.results[1].id;
    app.selectedEvents = {e};
    app.primaryEventIndex = e;
    app.secondaryEventIndex = e;
    ui.Frames(2, draw);
    const EventsListItem* next = Find(EventsListLastFrame().layerNext, 1);
    ASSERT_NE(next, nullptr);
    // Two layers exist, but only the opened event's layer has a button.
    EXPECT_EQ(EventsListLastFrame().layerNext.size(), 1u);
    {
        // The job waits for the project mutex while an earlier event and its layer are deleted.
        std::lock_guard<std::recursive_mutex> hold(project.mutex);
        // The mutex is recursive, so this thread can lock it again while drawing the click's
        // frames, whereas the job's thread has to wait until the block ends.
        ui.Click(Centre(*next), draw);
        EXPECT_TRUE(app.busyJob.busy.load());
        EXPECT_FALSE(app.busyJob.modal);
        EXPECT_EQ(app.busyJob.label.view(), "Loading next sound\xE2\x80\xA6");
        // The undo entry is made by the click itself, before the job has been able to change the
        // layer.
        EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);
        RemoveEvent(project, 0);
    }
    app.busyJob.snapshotPending = false;
    // The job runs on another thread, so its end is polled for. This must come after the lock is
    // released, or the job could never finish.
    ASSERT_TRUE(PollUntil([&] { return !app.busyJob.busy.load(); }));
    ASSERT_EQ(project.results.size(), 1u);
    EXPECT_EQ(project.results[0].id, id);
    EXPECT_EQ(project.results[0].filepath, "/lib/rain.wav");
    // The replaced sound goes into the layer's history, so the old path is kept there and not
    // lost.
    ASSERT_EQ(project.results[0].history.size(), 1u);
    EXPECT_EQ(project.results[0].history[0].filepath, "/old/hail.wav");
}

// The mutex must be held by a second thread: it is recursive, so a lock taken on the test's own
// thread would not keep the frame from taking it. The first frame runs with the mutex free and
// fills the cache that the second one draws from.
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
        // The project mutex is taken before the flag is set, so once the test sees locked it knows
        // the project is held. Waiting on the condition variable gives up m only; the project
        // mutex stays locked until release.
        std::lock_guard<std::recursive_mutex> hold(project.mutex);
        std::unique_lock<std::mutex> lk(m);
        locked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        // The predicate covers a notification sent before this wait began as well as a spurious
        // wakeup.
        cv.wait(lk, [&] { return locked; });
    }
    ui.Frame(draw);
    // These checks are EXPECT on purpose of control flow: an ASSERT would return from the test
    // before the holder is released and joined, and destroying a joinable thread ends the program.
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

// The double click only marks the folder as being renamed; the field is drawn in the next frame.
// Selecting all first makes the typed text replace the old name, and Enter writes the new name to
// every event of the folder, here both.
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

// A press alone must keep the selection, since it may begin a drag of all its rows. Only a release
// without a drag narrows {a, b} to b, and as no event changes there is no undo entry.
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

namespace {

// Copies the names in the order drawn, so that a list taken before a job can be compared with
// later frames.
std::vector<std::string> HeaderNames() {
    std::vector<std::string> names;
    for (const EventsListItem& h : EventsListLastFrame().headers) names.push_back(h.name);
    return names;
}

std::vector<int32_t> RowIndices() {
    std::vector<int32_t> rows;
    for (const EventsListItem& r : EventsListLastFrame().rows) rows.push_back(r.index);
    return rows;
}

// What a job holding the project mutex does, as a build splicing its events does: in its first round it
// rewrites every event (new folder, keywords and time) and appends one, then it keeps rewriting them.
void RewriteEvents(Project& project, int32_t round) {
    // For event 1 in round 9 the time is 20 + 1 + 0.002 = 21.002. The shift is at most 0.006 while
    // neighbours are a second apart, so the order never changes.
    for (std::size_t i = 0; i < project.events.size(); ++i) {
        Event built = std::as_const(project.events)[i];
        built.folder.Set("Snow");
        built.keywords.Set(round % 2 == 0 ? "thunder crack" : "hail on glass");
        built.time = 20.0f + static_cast<float>(i) + 0.001f * static_cast<float>(round % 7);
        // The 64 characters are more than common small-string buffers hold, so these strings live
        // on the heap, and a list reading the events unlocked would meet memory that is being
        // rewritten.
        built.pinnedFiles.assign(3, std::string(64, static_cast<char>('a' + round % 26)));
        project.events[i] = built;
    }
    project.hasResults = round % 2 == 0;
    // Appending in round 0 alone keeps the final count fixed at three events plus one, however
    // many rounds run.
    if (round == 0) AddEvent(project, 40.0f, kKindSpot, 0.5f);
}

TEST_F(EventsListFramesTest, WhileAJobRewritesTheEventsTheListDrawsLastFramesFoldersAndRows) {
    const int32_t a = Add(1.0f, "Rain");
    const int32_t b = Add(2.0f, "Rain");
    const int32_t c = Add(3.0f, "");
    ui.Frames(2, draw);
    const std::vector<std::string> headers = HeaderNames();
    const std::vector<int32_t> rows = RowIndices();
    ASSERT_EQ(headers, std::vector<std::string>{"Rain"});
    ASSERT_EQ(rows, (std::vector<int32_t>{a, b, c}));
    // Taken by value, because the frames below replace the record that Row points into.
    const EventsListItem rowB = *Row(b);
    {
        // The job keeps the mutex for the whole block and ends with it, so the frame after the
        // block is the first that can lock the project.
        ProjectMutexJob job(project, [this](int32_t round) { RewriteEvents(project, round); });
        for (int frame = 0; frame < 4; ++frame) {
            ui.Frame(draw);
            EXPECT_FALSE(EventsListLastFrame().projectHeld);
            EXPECT_EQ(HeaderNames(), headers) << "frame " << frame << ": the folders stay as last drawn";
            EXPECT_EQ(RowIndices(), rows) << "frame " << frame << ": no row comes or goes";
            ASSERT_NE(Row(b), nullptr);
            EXPECT_EQ(Row(b)->min.y, rowB.min.y) << "the rows keep their places";
        }
    }
    ui.Frame(draw);
    EXPECT_TRUE(EventsListLastFrame().projectHeld);
    // The three rewritten events share Snow and the appended one has no folder, which gives one
    // header but four rows.
    EXPECT_EQ(HeaderNames(), std::vector<std::string>{"Snow"}) << "the first free frame shows the job's work";
    EXPECT_EQ(RowIndices().size(), 4u);
}

// What a job holding the project mutex does in each round, as a build taking its copy does: it copies the
// project's document, scenes included, and counts the copies whose scenes differ from its first.
struct SceneCopies {
    // The job's thread writes these members, so the test reads the counter only after Stop.
    Project copy;
    std::vector<Scene> first;
    int32_t changed = 0;

    ProjectMutexJob::Work Work(Project& project) {
        // The work keeps a pointer to this object and a reference to the project, so the object
        // must be declared before the job and outlive it.
        return [this, &project](int32_t round) {
            CopyProjectDocument(project, copy);
            if (round == 0) {
                first = copy.scenes;
                return;
            }
            // Sizes are compared first so that the loop cannot index past the end of a shorter
            // copy; it then stops at the first difference.
            bool same = copy.scenes.size() == first.size();
            for (std::size_t i = 0; same && i < first.size(); ++i) {
                same = copy.scenes[i].inTime == first[i].inTime && copy.scenes[i].name.view() == first[i].name.view();
            }
            if (!same) ++changed;
        };
    }
};

// The new scene takes its start from the work area, 5, and so lands ahead of A at 20, at index 0,
// and is selected. The later delete acts on that selected scene and leaves A.
TEST_F(EventsListFramesTest, TheSceneStripsAddAndDeleteWaitForAFrameHoldingTheProject) {
    Scene a;
    a.name.Set("A");
    a.inTime = 20.0f;
    a.outTime = 30.0f;
    project.scenes.push_back(a);
    app.selectedScene = -1;
    app.workAreaIn = 5.0f;
    app.workAreaOut = 9.0f;
    ui.Frames(2, draw);
    {
        SceneCopies copies;
        ProjectMutexJob job(project, copies.Work(project));
        // The click draws its own frames without the mutex, so the request is only noted; the
        // frame after Stop carries it out.
        ui.Click(Centre(EventsListLastFrame().sceneAdd), draw);
        EXPECT_FALSE(EventsListLastFrame().projectHeld);
        EXPECT_EQ(project.scenes.size(), 1u) << "the new scene waits for the job";
        job.Stop();
        EXPECT_EQ(copies.changed, 0) << "no copy the job took saw a new scene";
    }
    ui.Frame(draw);
    ASSERT_EQ(project.scenes.size(), 2u);
    EXPECT_EQ(project.scenes[0].inTime, 5.0f);
    EXPECT_EQ(app.selectedScene, 0);
    ui.Frame(draw);
    {
        SceneCopies copies;
        ProjectMutexJob job(project, copies.Work(project));
        ui.Click(Centre(EventsListLastFrame().sceneDelete), draw);
        ui.Frame(draw);
        EXPECT_EQ(project.scenes.size(), 2u) << "the deletion waits for the job";
        job.Stop();
        EXPECT_EQ(copies.changed, 0);
    }
    ui.Frame(draw);
    ASSERT_EQ(project.scenes.size(), 1u);
    EXPECT_EQ(std::string(project.scenes[0].name.view()), "A");
    EXPECT_EQ(app.selectedScene, -1);
    EXPECT_EQ(app.workAreaIn, 5.0f) << "the strip's delete keeps the work area";
}

// A strip edit asked for while a job holds the project waits for a frame holding it; meanwhile the strip may
// choose another scene. The edit acts on the scene it was asked for, never on the one chosen since.
TEST_F(EventsListFramesTest, AStripEditThatWaitsForTheJobActsOnTheSceneItWasAskedFor) {
    struct Case {
        const char* name;
        bool rename;  // else the delete
    };
    // Each pass starts from A at 20 to 30 and B at 40 to 50 with A chosen, so the second edit does
    // not depend on what the first left.
    for (const Case& c : {Case{"delete", false}, Case{"rename", true}}) {
        SCOPED_TRACE(c.name);
        project.scenes.clear();
        for (const auto& [name, in] : {std::pair{"A", 20.0f}, std::pair{"B", 40.0f}}) {
            Scene s;
            s.name.Set(name);
            s.inTime = in;
            s.outTime = in + 10.0f;
            project.scenes.push_back(s);
        }
        app.sceneRenameActive = false;
        ChooseStripScene(app, project, GetVideoPlayer(), 0);
        ui.Frames(2, draw);
        {
            // The work is empty: the job only holds the mutex and changes no scene, which also
            // lets the test read the scenes and choose another meanwhile.
            ProjectMutexJob job(project, [](int32_t) {});
            if (c.rename) {
                ui.Click(Centre(EventsListLastFrame().sceneRename), draw);
                ASSERT_TRUE(app.sceneRenameActive);
                ui.Frames(2, draw);  // the field takes the keyboard focus
                ui.TypeText("Zed");  // the whole name, which the focused field selects
                ui.Frame(draw);
                ui.PressKey(ImGuiKey_Enter, draw);
                // The field closes on Enter even though the name has not been written yet.
                ASSERT_FALSE(app.sceneRenameActive);
            } else {
                ui.Click(Centre(EventsListLastFrame().sceneDelete), draw);
            }
            EXPECT_FALSE(EventsListLastFrame().projectHeld);
            ASSERT_EQ(project.scenes.size(), 2u) << "the edit waits for the job";
            // This moves the selection to index 1 while the edit waits. An edit that looked up the
            // selection when finally applied would rename or delete B.
            ChooseStripScene(app, project, GetVideoPlayer(), 1);  // the strip chooses B meanwhile
            ui.Frame(draw);
            job.Stop();
        }
        ui.Frame(draw);
        if (c.rename) {
            ASSERT_EQ(project.scenes.size(), 2u);
            EXPECT_EQ(std::string(project.scenes[0].name.view()), "Zed");
            EXPECT_EQ(std::string(project.scenes[1].name.view()), "B");
            EXPECT_EQ(app.selectedScene, 1) << "B stays chosen";
        } else {
            ASSERT_EQ(project.scenes.size(), 1u);
            // A was deleted, so B has moved down to index 0.
            EXPECT_EQ(std::string(project.scenes[0].name.view()), "B");
        }
    }
}

// Among these cases noSound is set only for the scene fill that has neither preset nor files;
// keywords, a preset or a pinned file each clear it.
TEST(EventRowViewTest, TakesWhatTheRowShows) {
    Project project;
    project.fps = 25.0f;
    struct Case {
        const char* keywords;
        bool sceneFill;
        const char* preset;
        std::vector<std::string> files;
        bool noSound;
    };
    const Case cases[] = {
        {"door slam", false, "", {}, false},
        {"", true, "", {}, true},
        {"", true, "Hall tone", {}, false},
        {"", true, "", {"/sfx/rain.wav"}, false},  // a scene's Bed made by dropping files on the scene
    };
    for (const Case& k : cases) {
        Event event;
        event.time = 61.5f;
        event.keywords.Set(k.keywords);
        event.sceneFill = k.sceneFill;
        event.presetName.Set(k.preset);
        event.pinnedFiles = k.files;
        // The flag is kept in step with the list by hand, since the files are assigned directly.
        event.hasPins = !k.files.empty();
        event.locked = true;
        event.sceneLink = 2;
        event.shape = kKindBed;
        EventRowView view;
        TakeEventRowView(project, event, view);
        EXPECT_TRUE(view.valid);
        EXPECT_EQ(view.noSound, k.noSound) << k.keywords << "/" << k.preset;
        // Title and timecode are compared with what the helper functions return, so the test
        // checks that the view carries them, not how they are formatted.
        EXPECT_EQ(view.title, EventDisplayName(project, event));
        char tc[24];
        EXPECT_STREQ(view.timecode, EventRowTimecode(project, event, tc, sizeof(tc)));
        EXPECT_TRUE(view.locked);
        EXPECT_FALSE(view.muted);
        EXPECT_EQ(view.sceneLink, 2);
        EXPECT_EQ(view.shape, kKindBed);
    }
    Event muted;
    muted.muted = true;
    EventRowView view;
    // The view is filled beforehand because it can be reused for another event: taking it again
    // must replace the title, not add to it.
    view.title.assign("a title far longer than the small-string buffer holds");
    TakeEventRowView(project, muted, view);
    EXPECT_TRUE(view.muted);
    EXPECT_EQ(view.title, EventDisplayName(project, muted)) << "a retaken view holds the new title only";
}

}  // namespace

namespace {

// What a job holding the project mutex does in each round, as a build does: it takes its copy of the
// events, noting whether the copy's folders (names and members) differ from its first, and writes every
// event back with new keywords and a slightly moved time (the list order stays).
struct FolderCopies {
    // One folder name per event in list order, so a changed name, a moved member and a removed
    // event all show up as a difference.
    std::vector<std::string> first;
    int32_t changed = 0;

    ProjectMutexJob::Work Work(Project& project) {
        return [this, &project](int32_t round) {
            const std::vector<Event> copy = project.events;
            std::vector<std::string> folders;
            for (const Event& event : copy) folders.emplace_back(event.folder.view());
            if (round == 0) {
                first = folders;
            } else if (folders != first) {
                ++changed;
            }
            for (std::size_t i = 0; i < copy.size(); ++i) {
                // Built from the job's copy with its folder untouched, so the job never causes a
                // folder difference itself. If one is counted, the list wrote to the events while
                // the job held them.
                Event built = copy[i];
                built.keywords.Set(round % 2 == 0 ? "rain on tin" : "rain on glass");
                built.time = 1.0f + static_cast<float>(i) + 0.001f * static_cast<float>(round % 7);
                project.events[i] = built;
            }
        };
    }
};

// Finds an entry by its words among those drawn in the last frame, and gives null when the menu
// was not drawn or lacks it.
const EventsListItem* MenuItem(const char* words) {
    for (const EventsListItem& item : EventsListLastFrame().groupMenu) {
        if (item.name == words) return &item;
    }
    return nullptr;
}

// The folder header's edits and its menu's, and a drop on it, made in frames without the project mutex
// while a job rewrites the events under it: none of them writes the events then (no copy the job takes
// sees it, and it waits as one edit), and each is made in the first frame that holds the mutex, on the
// events as the job left them.
TEST_F(EventsListFramesTest, FolderEditsMadeWhileAJobRewritesTheEventsWaitForAFrameHoldingTheProject) {
    // The list alone: the inspector beside it is not what this test looks at.
    const ImGuiHarness::DrawFn list = [this] { main_window_test::DrawInMainWindow(DrawEventsList, layout); };
    // The edit runs while the job holds the project, and the check runs after the first frame that
    // got the mutex back.
    struct Case {
        const char* name;
        std::function<void()> edit;
        std::function<void()> check;
    };
    // Clicks 8 pixels inside the header's right edge, at x 292 if it ends at 300, where the menu
    // opens; the extra frame draws the entries so they can be found. A failed ASSERT in these
    // helpers leaves only the helper, not the test.
    const auto openMenu = [&] {
        const EventsListItem* header = Header("Rain");
        ASSERT_NE(header, nullptr);
        ui.Click(ImVec2(header->max.x - 8.0f, Centre(*header).y), list);
        ui.Frame(list);
    };
    const auto choose = [&](const char* words) {
        const EventsListItem* item = MenuItem(words);
        ASSERT_NE(item, nullptr) << words;
        ui.Click(Centre(*item), list);
    };
    const std::vector<Case> cases = {
        {"rename in the header",
         [&] {
             ui.DoubleClick(Centre(*Header("Rain")), list);
             ui.Frame(list);
             ui.PressKey(ImGuiKey_A, list, true);
             ui.TypeText("Storm");
             ui.Frame(list);
             ui.PressKey(ImGuiKey_Enter, list);
             EXPECT_TRUE(app.groupRenameSource.empty()) << "the field closes at once";
         },
         [&] {
             EXPECT_EQ(Folder(0), "Storm");
             EXPECT_EQ(Folder(1), "Storm");
             EXPECT_EQ(Folder(2), "");
         }},
        {"the menu's Ungroup",
         [&] {
             openMenu();
             choose("Ungroup");
         },
         [&] {
             for (int32_t e = 0; e < 3; ++e) EXPECT_EQ(Folder(e), "") << e;
         }},
        {"the menu's Delete Group",
         [&] {
             openMenu();
             choose("Delete Group");
         },
         [&] {
             // The two Rain events are gone and the loose one has moved from index 2 to 0. Both
             // texts the job alternates between begin with "rain on", so the prefix check holds
             // whichever round came last.
             ASSERT_EQ(project.events.size(), 1u);
             EXPECT_EQ(Folder(0), "");
             EXPECT_EQ(std::string(project.events[0].keywords.view()).rfind("rain on", 0), 0u)
                 << "the event the job wrote stays";
         }},
        {"the menu's Save as Chain",
         [&] {
             // The chain list is emptied here so that the check for a waiting chain and the later
             // search cannot meet an older one.
             ChainList().clear();
             openMenu();
             choose("Save as Chain");
             // Choosing the entry leads to a second step with its own Save, which has to be drawn
             // before it can be found.
             ui.Frames(2, list);
             choose("Save");
             EXPECT_TRUE(ChainList().empty()) << "the chain waits for the job";
         },
         [&] {
             const auto chain = std::find_if(ChainList().begin(), ChainList().end(),
                                             [](const ChainPreset& c) { return c.name.view() == "Rain"; });
             ASSERT_NE(chain, ChainList().end());
             // One step for each event of the folder.
             EXPECT_EQ(chain->steps.size(), 2u);
         }},
        {"a row dropped on the folder",
         [&] {
             ui.Drag(0, Centre(*Row(2)), Centre(*Header("Rain")), 8, list);
         },
         [&] {
             for (int32_t e = 0; e < 3; ++e) EXPECT_EQ(Folder(e), "Rain") << e;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Add(1.0f, "Rain");
        Add(2.0f, "Rain");
        // The loose event is the only one selected, so the drop case moves it alone.
        const int32_t loose = Add(3.0f, "");
        app.selectedEvents = {loose};
        app.primaryEventIndex = loose;
        ui.Frames(2, list);
        ASSERT_NE(Header("Rain"), nullptr);
        {
            FolderCopies copies;
            ProjectMutexJob job(project, copies.Work(project));
            c.edit();
            ui.Frame(list);
            EXPECT_FALSE(EventsListLastFrame().projectHeld);
            // Exactly one edit may wait, even when it took several clicks, as saving the chain
            // does.
            EXPECT_EQ(WaitingFolderEdits().size(), 1u) << "the edit waits";
            job.Stop();
            // Read after Stop, when the job's thread no longer writes the counter.
            EXPECT_EQ(copies.changed, 0) << "no copy the job took saw a folder edit";
        }
        // This frame gets the mutex, applies the waiting edit to the events as the job left them
        // and empties the queue, so the check must follow it.
        ui.Frame(list);
        EXPECT_TRUE(EventsListLastFrame().projectHeld);
        EXPECT_TRUE(WaitingFolderEdits().empty());
        c.check();
    }
}

}  // namespace
