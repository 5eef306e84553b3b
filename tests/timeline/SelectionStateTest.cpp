// The selection operations the editing code calls.

#include "ui/timeline/SelectionState.h"

#include <gtest/gtest.h>

#include "app/AppState.h"

namespace {

class SelectionStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        s.selectedEvents.clear();
        s.primaryEventIndex = -1;
        s.secondaryEventIndex = -1;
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
    RemoveEventFromSelection(s, 7);
    RemoveEventFromSelection(s, 3);
    EXPECT_EQ(s.selectedEvents, (std::set<int32_t>{2, 7}));
    EXPECT_EQ(s.primaryEventIndex, 7);
    EXPECT_EQ(s.secondaryEventIndex, -1);
    RemoveEventFromSelection(s, 0);
    EXPECT_EQ(s.selectedEvents, (std::set<int32_t>{1, 6}));
    EXPECT_EQ(s.primaryEventIndex, 6);
}
