// Edits that would set what the events already hold make no undo step (and so keep the redo history);
// the same edits with something to change make exactly one.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "model/EditingFixtures.h"
#include "model/EventOps.h"
#include "model/EventPins.h"
#include "ui/events/BatchEditState.h"
#include "ui/events/EventsListState.h"
#include "ui/events/InspectorState.h"
#include "ui/timeline/EventContextMenuState.h"

namespace {

// One edit and the two states it is tried in. The test calls arrange, then edit, then
// giveItSomethingToDo, then edit again, so the last function has to undo part of what arrange or a
// fresh event already satisfies.
struct SameValueCase {
    const char* name;
    std::function<void(Project&)> arrange;  // after two unlocked, ungrouped Spots are made and selected
    std::function<void(AppState&, Project&)> edit;
    std::function<void(Project&)> giveItSomethingToDo;
};

// The first two rows and the last arrange nothing, because the new events already have no pins,
// palette filter or folder. Each giveItSomethingToDo alters just one of the two events.
const SameValueCase kCases[] = {
    {"Unpin all with nothing pinned", [](Project&) {},
     [](AppState&, Project& p) { UnpinAllFiles(p, 0); },
     [](Project& p) { PinEventFile(p.events[0], "/sounds/door.wav", FileRef{}); }},
    {"Clear the palette filters with none set", [](Project&) {},
     [](AppState& app, Project& p) { ClearSelectedLibFilters(p, app.selectedEvents); },
     [](Project& p) { p.events[1].libFilter.Set("Foley"); }},
    {"The same keywords for the selection",
     [](Project& p) {
         p.events[0].keywords.Set("door slam");
         p.events[1].keywords.Set("door slam");
     },
     [](AppState& app, Project& p) { SetBatchKeywords(app, p, "door slam"); },
     [](Project& p) { p.events[1].keywords.Set("door"); }},
    {"The same palette filter for the selection",
     [](Project& p) {
         // Both events already hold the value the edit sets; clearing event 0 later leaves the
         // same call one event to write.
         p.events[0].libFilter.Set("Foley");
         p.events[1].libFilter.Set("Foley");
     },
     [](AppState& app, Project& p) { SetBatchLibFilter(app, p, "Foley"); },
     [](Project& p) { p.events[0].libFilter.Clear(); }},
    {"Move into the folder they are in",
     [](Project& p) {
         p.events[0].folder.Set("Doors");
         p.events[1].folder.Set("Doors");
     },
     [](AppState& app, Project& p) { MoveSelectionToFolder(app, p, "Doors"); },
     [](Project& p) { p.events[1].folder.Set("Glass"); }},
    {"Ungroup with nothing grouped", [](Project&) {},
     [](AppState& app, Project& p) { UngroupSelected(app, p); },
     [](Project& p) { p.events[0].folder.Set("Doors"); }},
};

}  // namespace

TEST(SameValueEdits, MakeNoStepAndKeepTheRedoHistory) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    for (const SameValueCase& c : kCases) {
        editing_test::ResetEditingState();
        AddEvent(project, 1.0f, kKindSpot, 0.5f);
        AddEvent(project, 2.0f, kKindSpot, 0.5f);
        // The rows address the same two events by index, so the selection has to name exactly
        // these.
        app.selectedEvents = {0, 1};
        app.primaryEventIndex = 0;
        c.arrange(project);
        // Something to redo: a step pushed and taken back.
        PushUndo();
        project.events[0].gain = 0.5f;
        Undo();
        // Without an entry here, the redo check after the edit could not tell a kept history from
        // a lost one.
        ASSERT_EQ(GetUndoHistory().redoStack.size(), 1u) << c.name;

        c.edit(app, project);
        // A needless step would show twice: as an entry on the undo stack and as a redo stack that
        // lost its own.
        EXPECT_TRUE(GetUndoHistory().undoStack.empty()) << c.name;
        EXPECT_EQ(GetUndoHistory().redoStack.size(), 1u) << c.name;

        // With something to change, the same edit is one step that Undo takes back.
        c.giveItSomethingToDo(project);
        // Copies, not references, since both the edit and Undo change the events they are compared
        // with.
        const Event first = std::as_const(project.events)[0];
        const Event second = std::as_const(project.events)[1];
        c.edit(app, project);
        EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u) << c.name;
        // One differing event is enough. With the keywords row, for example, event 0 already reads
        // "door slam" and only event 1 goes from "door" to it.
        EXPECT_FALSE(SameEventBits(std::as_const(project.events)[0], first) &&
                     SameEventBits(std::as_const(project.events)[1], second))
            << c.name << ": the edit changed something";
        // A single Undo has to restore both events, which shows that the whole selection was
        // covered by one step.
        Undo();
        EXPECT_TRUE(SameEventBits(std::as_const(project.events)[0], first)) << c.name;
        EXPECT_TRUE(SameEventBits(std::as_const(project.events)[1], second)) << c.name;
    }
    // The app state and project outlive this test, so the last row's events and history are
    // cleared for whichever test runs next.
    editing_test::ResetEditingState();
}
