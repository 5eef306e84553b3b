/*
 * Runs the keyword field through ImGui frames with simulated keys and mouse, and checks the text,
 * the focus and the suggestion list. Each test first draws two frames to give the field focus,
 * then queues input and draws again so that it takes effect. Completion state is looked up by the
 * field's id, which the draw function records. An accepted suggestion may reach the buffer a frame
 * later, so the number and order of frames matter.
 */
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/GraphicsDevice.h"
#include "support/ImGuiHarness.h"
#include "ui/events/KeywordField.h"

namespace {

// Four words start with "wh" and have different counts, which fixes their order. "wind" has the
// highest count but another prefix, so it would come first if the prefix were ignored.
std::vector<KeywordEntry> WordsOfWh() {
    std::vector<KeywordEntry> v = {{"whale", "whale", 5}, {"wheel", "wheel", 9}, {"whip", "whip", 7},
                                   {"whoosh", "whoosh", 12}, {"wind", "wind", 40}};
    std::sort(v.begin(), v.end(), [](const KeywordEntry& a, const KeywordEntry& b) { return a.word < b.word; });
    return v;
}

// One field in a window, focused on the first frame.
struct KeywordFieldFixture {
    ImGuiHarness ui;
    std::vector<KeywordEntry> vocabulary = WordsOfWh();
    char buffer[64] = "";
    // Zero until the first frame, and ImGui's active id is also zero when nothing is active, so
    // FieldActive and State mean something only after a frame was drawn.
    ImGuiID fieldId = 0;
    bool focusFirst = true;
    // As the frame loop does: a frame after the list showed starts with keyboard navigation off, and
    // every frame clears the pause before drawing.
    ImGuiHarness::DrawFn frame = [this] {
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        SetNavigationPause(false);
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("inspector");
        // The focus request applies to the next widget, so it stands before the field. Repeating
        // it every frame would undo the loss of focus that one test needs.
        if (focusFirst) {
            ImGui::SetKeyboardFocusHere();
            focusFirst = false;
        }
        // ImGui ids depend on the current window, so this has to be computed between Begin and
        // End.
        fieldId = ImGui::GetID("##kw");
        KeywordAutocompleteInput("##kw", "keywords…", buffer, sizeof buffer, vocabulary, 240.0f, 0);
        ImGui::End();
        // Read after the field is drawn, since drawing may set the pause. The flag is then still
        // off when the next frame begins.
        if (NavigationPaused()) ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    };
    // The function captures this, so a copied fixture would keep drawing into the one it was
    // copied from.
    ImGuiHarness::DrawFn draw = frame;

    bool FieldActive() const { return ImGui::GetCurrentContext()->ActiveId == fieldId; }
    ImGuiWindow* List() const { return ImGui::FindWindowByName("##ac_##kw"); }
    // ImGui still finds a window by name after it stops being drawn; Active tells whether it is in
    // use now.
    bool ListShown() const {
        ImGuiWindow* w = List();
        return w && w->Active;
    }
    KeywordCompletionState& State() const { return KeywordCompletionStateFor(fieldId); }
};

}  // namespace

TEST(KeywordField, TypingTwoLettersShowsTheListAndDownEnterInsertsKeepingFocus) {
    KeywordFieldFixture f;
    // ImGui grants requested keyboard focus on the following frame, hence two.
    f.ui.Frames(2, f.draw);
    ASSERT_TRUE(f.FieldActive());
    f.ui.TypeText("w");
    f.ui.Frames(2, f.draw);
    EXPECT_FALSE(f.ListShown());  // one letter offers nothing
    f.ui.TypeText("h");
    f.ui.Frames(2, f.draw);
    ASSERT_TRUE(f.ListShown());
    // Ordered by count: 12, 9, 7, 5.
    EXPECT_EQ(f.State().suggestions, (std::vector<std::string>{"whoosh", "wheel", "whip", "whale"}));
    EXPECT_EQ(f.State().selected, 0);

    f.ui.PressKey(ImGuiKey_DownArrow, f.draw);
    EXPECT_EQ(f.State().selected, 1);
    f.ui.PressKey(ImGuiKey_Enter, f.draw);
    f.ui.Frames(2, f.draw);
    EXPECT_STREQ(f.buffer, "wheel ");
    EXPECT_TRUE(f.FieldActive());
    EXPECT_EQ(f.State().cursor, 6);
    // Typing goes on after the inserted word, not over a selection.
    f.ui.TypeText("ab");
    f.ui.Frames(2, f.draw);
    EXPECT_STREQ(f.buffer, "wheel ab");
}

TEST(KeywordField, EscapeWhileTheListShowsKeepsTheTextAndTheFocus) {
    KeywordFieldFixture f;
    f.ui.Frames(2, f.draw);
    f.ui.TypeText("metal wh");
    f.ui.Frames(2, f.draw);
    ASSERT_TRUE(f.ListShown());
    // Escape in an ImGui text field normally restores the text from before editing, here empty,
    // and drops the focus. The list has to take the key first.
    f.ui.PressKey(ImGuiKey_Escape, f.draw);
    EXPECT_STREQ(f.buffer, "metal wh");
    EXPECT_TRUE(f.FieldActive());
}

TEST(KeywordField, AClickedSuggestionIsInsertedOnTheNextFrameWithTheFocusKept) {
    KeywordFieldFixture f;
    f.ui.Frames(2, f.draw);
    f.ui.TypeText("metal +wh");
    f.ui.Frames(2, f.draw);
    ASSERT_TRUE(f.ListShown());
    const auto& r = f.State().popupRect;
    // The third row: rows are one font size + 1 high below the 4-pixel top padding.
    const float rowHeight = ImGui::GetFontSize() + 1.0f + 1.0f;
    // Two and a half rows below the padding is the middle of the third row, "whip".
    const ImVec2 third(r[0] + 20.0f, r[1] + 4.0f + 2.5f * rowHeight);
    f.ui.MoveMouse(third);
    f.ui.Frame(f.draw);
    EXPECT_EQ(f.State().selected, 2);
    f.ui.SetMouseButton(0, true);
    f.ui.Frame(f.draw);
    EXPECT_STREQ(f.buffer, "metal +wh");  // taken by the list in this frame
    f.ui.SetMouseButton(0, false);
    f.ui.Frame(f.draw);
    EXPECT_STREQ(f.buffer, "metal +whip ");
    EXPECT_TRUE(f.FieldActive());
}

TEST(KeywordField, TheListGoesWhenTheFieldLosesFocus) {
    KeywordFieldFixture f;
    f.ui.Frames(2, f.draw);
    f.ui.TypeText("wh");
    f.ui.Frames(2, f.draw);
    ASSERT_TRUE(f.ListShown());
    f.ui.Click(ImVec2(700, 600), f.draw);  // outside every window
    f.ui.Frames(2, f.draw);
    EXPECT_FALSE(f.FieldActive());
    EXPECT_FALSE(f.ListShown());
    // The state is emptied along with the window, so no suggestion stays behind.
    EXPECT_EQ(f.State().count, 0);
}
