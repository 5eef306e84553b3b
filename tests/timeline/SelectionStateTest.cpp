// The selection operations the editing code calls.

#include "ui/timeline/SelectionState.h"

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "model/Event.h"

namespace {

// Each test works on the one AppState that GetAppState hands out, so whatever a test writes
// outlives it. The fixture therefore puts the selection fields into a known state both before and
// after each test.
class SelectionStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.selectedEvents.clear();
        s.primaryEventIndex = -1;
        s.secondaryEventIndex = -1;
        // Tab 4 serves as a marker: selecting events sets tab 0, so a 4 left after a call shows
        // that the call did not touch the tab.
        s.sidePanelTab = 4;
        s.scrollToSelection = false;
    }
    void TearDown() override { SetUp(); }
    AppState& s = GetAppState();
};

}  // namespace

TEST_F(SelectionStateTest, SelectSingleEvent) {
    s.selectedEvents = {1, 4};
    SelectSingleEvent(s, 3);
    EXPECT_EQ(s.selectedEvents, std::set<int32_t>{3});
    EXPECT_EQ(s.primaryEventIndex, 3);
    EXPECT_EQ(s.sidePanelTab, 0);
    EXPECT_TRUE(s.scrollToSelection);
}

TEST_F(SelectionStateTest, SelectingNothingKeepsTheSideTab) {
    s.selectedEvents = {1};
    s.primaryEventIndex = 1;
    // Index -1 means no event: the selection and primary are cleared and the tab is kept, yet a
    // scroll is still requested.
    SelectSingleEvent(s, -1);
    EXPECT_TRUE(s.selectedEvents.empty());
    EXPECT_EQ(s.primaryEventIndex, -1);
    EXPECT_EQ(s.sidePanelTab, 4);
    EXPECT_TRUE(s.scrollToSelection);
}

TEST_F(SelectionStateTest, RemovingEventsInDescendingOrderKeepsTheRest) {
    s.selectedEvents = {2, 3, 7, 9};
    s.primaryEventIndex = 9;
    s.secondaryEventIndex = 3;
    // Indices above the removed one move down by one. Removing 7 turns 9 into 8, then removing 3
    // turns 8 into 7 and drops the secondary, which was 3 itself. Going from high to low keeps the
    // indices still to be removed valid.
    RemoveEventFromSelection(s, 7);
    RemoveEventFromSelection(s, 3);
    EXPECT_EQ(s.selectedEvents, (std::set<int32_t>{2, 7}));
    EXPECT_EQ(s.primaryEventIndex, 7);
    EXPECT_EQ(s.secondaryEventIndex, -1);
    // Event 0 is not selected, but its removal still shifts the rest: {2, 7} becomes {1, 6}.
    RemoveEventFromSelection(s, 0);
    EXPECT_EQ(s.selectedEvents, (std::set<int32_t>{1, 6}));
    EXPECT_EQ(s.primaryEventIndex, 6);
}

namespace {

Event At(float time, const char* folder = "") {
    Event e;
    e.time = time;
    e.folder.Set(folder);
    return e;
}

}  // namespace

// Every click rule of the selection model, each case from a fresh selection.
TEST_F(SelectionStateTest, ClickRules) {
    // Events 0..9; 1, 4 and 6 form the linked group "hits" (4 is the earliest), 8 and 9 share the
    // folder "loose", which is not linked.
    std::vector<Event> events;
    for (int i = 0; i < 10; ++i) events.push_back(At(10.0f + static_cast<float>(i)));
    events[1] = At(12.0f, "hits");
    events[4] = At(3.0f, "hits");
    events[6] = At(20.0f, "hits");
    events[8] = At(5.0f, "loose");
    events[9] = At(6.0f, "loose");
    // The range follows positions in this list, not index values: from 5 back to 2 it passes over
    // 7, so 7 is selected as well.
    const std::vector<int32_t> timeOrder = {2, 7, 5};

    enum Op { Group, GroupAlt, Range, Toggle, Expand };
    struct Case {
        const char* what;
        std::set<int32_t> selected;
        int32_t primary;
        Op op;
        int32_t index;
        std::set<int32_t> wantSelected;
        int32_t wantPrimary;
        int32_t wantTab;  // 4 = left as it was
        bool wantScroll;
    };
    // A primary need not be in the selection: toggling 5 off leaves primary 5 with only 3
    // selected. A shift-click whose primary is missing from the order falls back to a single
    // selection, which sets tab 0 and the scroll flag; a real range changes neither.
    const Case cases[] = {
        {"click on a linked member selects the group, earliest primary", {}, -1, Group, 1, {1, 4, 6}, 4, 0, true},
        {"Alt selects the clicked member alone", {}, -1, GroupAlt, 1, {1}, 1, 0, true},
        {"an unlinked shared folder selects alone", {}, -1, Group, 8, {8}, 8, 0, true},
        {"click on an index outside the list", {2}, 2, Group, 40, {40}, 40, 0, true},
        {"ctrl-click on the selected primary removes it, it stays primary", {3, 5}, 5, Toggle, 5, {3}, 5, 0, false},
        {"ctrl-click adds", {3}, 3, Toggle, 7, {3, 7}, 7, 0, false},
        {"ctrl-click on the last selected empties, tab kept", {3}, 3, Toggle, 3, {}, 3, 4, false},
        {"shift from 5 to 2 over 2, 7, 5", {5}, 5, Range, 2, {2, 5, 7}, 5, 4, false},
        {"shift with a primary outside the order", {9}, 9, Range, 7, {7}, 7, 0, true},
        {"shift without a primary", {}, -1, Range, 7, {7}, 7, 0, true},
        {"expansion adds linked groups of selected members only", {6, 8}, 6, Expand, -1, {1, 4, 6, 8}, 6, 4, false},
    };
    for (const Case& c : cases) {
        // gtest runs SetUp once per test, not per row, so without this call a row would inherit
        // the tab and scroll flag of the row before.
        SetUp();
        s.linkedGroups = {"hits"};
        s.selectedEvents = c.selected;
        s.primaryEventIndex = c.primary;
        switch (c.op) {
            case Group: SelectEventWithGroup(s, c.index, events, false); break;
            case GroupAlt: SelectEventWithGroup(s, c.index, events, true); break;
            case Range: SelectEventRange(s, c.index, timeOrder); break;
            case Toggle: ToggleEventSelection(s, c.index); break;
            case Expand: ExpandSelectionToLinkedGroups(s, events); break;
        }
        EXPECT_EQ(s.selectedEvents, c.wantSelected) << c.what;
        EXPECT_EQ(s.primaryEventIndex, c.wantPrimary) << c.what;
        EXPECT_EQ(s.sidePanelTab, c.wantTab) << c.what;
        EXPECT_EQ(s.scrollToSelection, c.wantScroll) << c.what;
    }
    // SetUp does not reset linkedGroups, so the test empties it itself. The EXPECT macros do not
    // abort, so this line is reached even after a failed row.
    s.linkedGroups.clear();
}

TEST_F(SelectionStateTest, LinkedGroupTiesKeepTheClickedEventThenTheLowestIndex) {
    // Events 1, 2 and 3 tie at 2 s. Clicking 2 keeps 2 as primary because it is among the
    // earliest; clicking 0, at 5 s, hands the primary to 1.
    std::vector<Event> events = {At(5.0f, "g"), At(2.0f, "g"), At(2.0f, "g"), At(2.0f, "g")};
    s.linkedGroups = {"g"};
    SelectEventWithGroup(s, 2, events, false);
    EXPECT_EQ(s.primaryEventIndex, 2) << "the clicked event among equal earliest times";
    SelectEventWithGroup(s, 0, events, false);
    EXPECT_EQ(s.primaryEventIndex, 1) << "the lowest index among equal earlier times";
    EXPECT_FALSE(IsGroupLinked(s, ""));
    EXPECT_TRUE(IsGroupLinked(s, "g"));
    EXPECT_FALSE(IsGroupLinked(s, "G")) << "names compare byte for byte";
    s.linkedGroups.clear();
}
