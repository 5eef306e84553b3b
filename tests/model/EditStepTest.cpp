// Undo steps of controls that write events in place: one step per edit of a control, none for a value
// set to what it was, and the events as they were in each step.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/EditStep.h"
#include "model/EditingFixtures.h"
#include "model/EventOps.h"

namespace {

class EditStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        editing_test::ResetEditingState();
        for (int32_t i = 0; i < 3; ++i) AddEvent(project, 1.0f + static_cast<float>(i), kKindSpot, 0.5f);
        ClearUndoHistory();
    }
    void TearDown() override { editing_test::ResetEditingState(); }

    // One frame of a panel showing `shown`: its controls write through `edit` while `active` is the
    // active control at the frame's end. Returns whether the frame made a step.
    bool Frame(uint32_t active, const std::function<void()>& edit, std::vector<int32_t> shown = {0}) {
        BeginEventEdit(step, project, shown);
        if (edit) edit();
        return EndEventEdit(step, project, active);
    }
    std::function<void()> Gain(float value, int32_t index = 0) {
        return [this, value, index] { project.events[static_cast<size_t>(index)].gain = value; };
    }
    float GainOf(int32_t index = 0) const { return std::as_const(project.events)[static_cast<size_t>(index)].gain; }
    size_t Steps() const { return GetUndoHistory().undoStack.size(); }

    Project& project = GetProject();
    EditStep step;
};

}  // namespace

TEST_F(EditStepTest, OneStepPerEditAndNoneForTheSameValue) {
    project.events[0].gain = 1.0f;
    struct FrameCase {
        const char* what;
        uint32_t active;
        float gain;  // negative: the frame writes nothing
        bool stepped;
    };
    const FrameCase frames[] = {
        {"a drag's first change", 7, 0.5f, true},
        {"the drag goes on", 7, 0.4f, false},
        {"held still", 7, -1.0f, false},
        {"released", 0, -1.0f, false},
        {"the same drag grabbed again", 7, 0.3f, true},
        {"released", 0, -1.0f, false},
        {"a click that sets the value it had", 0, 0.3f, false},
        {"a click", 0, 0.2f, true},
        {"another click", 0, 0.1f, true},
        {"a field's first key", 9, 0.15f, true},
        {"a field's second key", 9, 0.05f, false},
    };
    size_t steps = 0;
    for (const FrameCase& f : frames) {
        EXPECT_EQ(Frame(f.active, f.gain >= 0.0f ? Gain(f.gain) : nullptr), f.stepped) << f.what;
        steps += f.stepped ? 1 : 0;
        EXPECT_EQ(Steps(), steps) << f.what;
    }
    // Each Undo takes back one edit: the values before the field, the two clicks, the second drag, the first.
    for (const float before : {0.1f, 0.2f, 0.3f, 0.4f, 1.0f}) {
        Undo();
        EXPECT_FLOAT_EQ(GainOf(), before);
    }
    EXPECT_TRUE(GetUndoHistory().undoStack.empty());
    Redo();
    EXPECT_FLOAT_EQ(GainOf(), 0.4f);
}

TEST_F(EditStepTest, AFrameThatChangesNothingKeepsTheRedoHistory) {
    Frame(0, Gain(0.5f));
    Undo();
    ASSERT_EQ(GetUndoHistory().redoStack.size(), 1u);
    // A control set to the value the event has, a drag without motion, a frame without controls.
    EXPECT_FALSE(Frame(0, Gain(GainOf())));
    EXPECT_FALSE(Frame(7, nullptr));
    EXPECT_FALSE(Frame(0, nullptr));
    EXPECT_EQ(GetUndoHistory().redoStack.size(), 1u);
    EXPECT_TRUE(GetUndoHistory().undoStack.empty());
}

TEST_F(EditStepTest, AStepFromElsewhereEndsTheOpenOne) {
    EXPECT_TRUE(Frame(7, Gain(0.5f)));
    // A nudge (its own step) while the drag is still held: the drag's next change is a step after it.
    PushUndo();
    project.events[1].time += 0.04f;
    EXPECT_TRUE(Frame(7, Gain(0.4f)));
    EXPECT_EQ(Steps(), 3u);
    Undo();
    EXPECT_FLOAT_EQ(GainOf(), 0.5f);
    EXPECT_FLOAT_EQ(std::as_const(project.events)[1].time, 2.04f);
    Undo();
    EXPECT_FLOAT_EQ(std::as_const(project.events)[1].time, 2.0f);
    EXPECT_FLOAT_EQ(GainOf(), 0.5f);
    Undo();
    EXPECT_FLOAT_EQ(GainOf(), 1.0f);
}

TEST_F(EditStepTest, AControlWithItsOwnStepIsLeftAloneAndItsDragJoinsIt) {
    const float start = std::as_const(project.events)[0].syncOffset;
    // A handle that pushes on its click, then drags.
    EXPECT_FALSE(Frame(5, [this] {
        PushUndo();
        project.events[0].syncOffset = 0.1f;
    }));
    EXPECT_FALSE(Frame(5, [this] { project.events[0].syncOffset = 0.2f; }));
    EXPECT_FALSE(Frame(0, nullptr));
    EXPECT_EQ(Steps(), 1u);
    Undo();
    EXPECT_FLOAT_EQ(std::as_const(project.events)[0].syncOffset, start);
}

TEST_F(EditStepTest, ASelectionsStepHoldsEveryChangedEvent) {
    const std::vector<int32_t> all{0, 1, 2, 7, -1};  // indices past the list are skipped
    EXPECT_TRUE(Frame(3, [this] {
        project.events[0].gain = 0.5f;
        project.events[2].gain = 0.25f;
    }, all));
    EXPECT_FALSE(Frame(3, Gain(0.2f, 2), all));
    EXPECT_FALSE(Frame(0, nullptr, all));
    EXPECT_EQ(Steps(), 1u);
    Undo();
    EXPECT_FLOAT_EQ(GainOf(0), 1.0f);
    EXPECT_FLOAT_EQ(GainOf(2), 1.0f);
    EXPECT_FLOAT_EQ(GainOf(1), 1.0f);
    Redo();
    EXPECT_FLOAT_EQ(GainOf(0), 0.5f);
    EXPECT_FLOAT_EQ(GainOf(2), 0.2f);
}
