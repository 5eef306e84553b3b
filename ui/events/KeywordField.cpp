/*
 * Draws a text field with a suggestion list below it and carries the chosen word back into the
 * text. Keys and clicks are first judged against the list of the previous frame and kept from the
 * field where they belong to the list. The field then runs its callback, which records the cursor
 * and inserts a pending word. After that the suggestions are rebuilt from the current text and
 * drawn, and the window's rectangle is stored for the next frame's click test. A word clicked in
 * the list is therefore inserted by the callback's next run, not in the frame of the click.
 */
#include "ui/events/KeywordField.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "app/AppState.h"
#include "app/Theme.h"
#include "ui/timeline/TimelineColors.h"
#include "platform/GraphicsDevice.h"

namespace {

std::unordered_map<ImGuiID, KeywordCompletionState>& KeywordStates() {
    // References to the elements of an unordered_map survive later insertions, so a field's state
    // stays put when another field adds its own.
    static std::unordered_map<ImGuiID, KeywordCompletionState> states;
    return states;
}

// Hides a key's press from the widgets drawn while the object lives (1.86 has no key ownership): the
// press is read from the key's down duration, which is set back on destruction.
class HiddenKeyPress {
public:
    // An index of -1 means nothing is hidden, and the destructor then restores nothing. A key
    // outside the toolkit's table ends up the same way.
    HiddenKeyPress(ImGuiKey key, bool hide) : index_(hide ? ImGui::GetKeyIndex(key) : -1) {
        ImGuiIO& io = ImGui::GetIO();
        if (index_ < 0 || index_ >= IM_ARRAYSIZE(io.KeysDownDuration)) {
            index_ = -1;
            return;
        }
        saved_ = io.KeysDownDuration[index_];
        // A duration of -1 is the toolkit's mark for a key that is up; a fresh press reads as 0.
        io.KeysDownDuration[index_] = -1.0f;
    }
    ~HiddenKeyPress() {
        if (index_ >= 0) ImGui::GetIO().KeysDownDuration[index_] = saved_;
    }
    // A copy would write the saved duration back a second time.
    HiddenKeyPress(const HiddenKeyPress&) = delete;
    HiddenKeyPress& operator=(const HiddenKeyPress&) = delete;

private:
    int index_;
    float saved_ = -1.0f;
};

// The false turns key repeat off, so holding an arrow key moves the selection by one row only.
bool KeyPressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// The regular body font of the current text-size preset while bold text is on, else null.
ImFont* RegularBodyFont() {
    const AppState& app = GetAppState();
    if (!app.boldFonts) return nullptr;
    const int32_t preset = std::clamp(app.fontSizePreset, 0, kFontPresetCount - 1);
    return app.fontTable[static_cast<size_t>(preset)][1];
}

}  // namespace

KeywordCompletionState& KeywordCompletionStateFor(ImGuiID id) { return KeywordStates()[id]; }

int ReplaceCurrentKeyword(ImGuiInputTextCallbackData* data) {
    auto* state = static_cast<KeywordCompletionState*>(data->UserData);
    if (state->refocused) {
        // Taking the focus back selects the whole text; keep the cursor where the insertion left it.
        state->refocused = false;
        // The text may have become shorter than the remembered position, hence the clamp. Equal
        // selection ends mean that nothing is selected, so the next typed character does not
        // replace the text.
        data->CursorPos = std::clamp(state->cursor, 0, data->BufTextLen);
        data->SelectionStart = data->SelectionEnd = data->CursorPos;
    }
    // Recorded even when nothing is pending, because the suggestions and the ghost text are worked
    // out from this position after the field has drawn.
    state->cursor = data->CursorPos;
    if (state->pending.empty()) return 0;
    int32_t cursor = data->CursorPos;
    if (ApplyKeywordCompletion(data->Buf, static_cast<size_t>(data->BufSize), cursor, state->pending)) {
        // The text was changed in place: tell the toolkit its new length.
        data->BufTextLen = static_cast<int>(std::strlen(data->Buf));
        // Without this flag the toolkit would not take over a change made directly in its buffer.
        data->BufDirty = true;
        data->CursorPos = cursor;
        data->SelectionStart = data->SelectionEnd = data->CursorPos;
        state->cursor = data->CursorPos;
    }
    // Dropped even when the word did not fit, so that a failed insertion is not tried again in
    // every frame.
    state->pending.clear();
    state->selected = -1;
    return 0;
}

int KeywordAutocompleteCallback(ImGuiInputTextCallbackData* data) {
    ReplaceCurrentKeyword(data);
    return 0;
}

bool KeywordAutocompleteInput(const char* label, const char* hint, char* buffer, size_t bufferSize,
                              const std::vector<KeywordEntry>& vocabulary, float width, ImGuiInputTextFlags flags) {
    ImFont* regular = RegularBodyFont();
    if (regular) ImGui::PushFont(regular);

    // Computed under the same ID stack as the field itself, so it equals the field's own ID and
    // can be compared with the active ID below.
    const ImGuiID id = ImGui::GetID(label);
    KeywordCompletionState& state = KeywordCompletionStateFor(id);
    ImGuiIO& io = ImGui::GetIO();

    // Keys of the suggestion list, claimed while it showed in the last frame.
    const bool listShown = state.popupOpen && state.count >= 1;
    bool hideEscape = false;
    bool hideEnter = false;
    if (listShown) {
        if (KeyPressed(ImGuiKey_DownArrow)) {
            state.selected = std::min(state.count - 1, state.selected + 1);
            state.scrollToSelected = true;
        }
        if (KeyPressed(ImGuiKey_UpArrow)) {
            state.selected = std::max(0, state.selected - 1);
            state.scrollToSelected = true;
        }
        const bool enter = KeyPressed(ImGuiKey_Enter) || KeyPressed(ImGuiKey_KeyPadEnter);
        if (KeyPressed(ImGuiKey_Tab) || enter) {
            if (state.selected < 0) state.selected = 0;
            // The suggestions are still those of the last frame, the ones the user saw; they are
            // cleared only after the field has drawn.
            if (state.selected < static_cast<int32_t>(state.suggestions.size()))
                state.pending = state.suggestions[static_cast<size_t>(state.selected)];
            state.acceptByKey = true;
            // Tab is not hidden: the completion flag passed to the field already keeps it from
            // moving the focus on.
            hideEnter = enter;
        }
        hideEscape = KeyPressed(ImGuiKey_Escape);
    }

    // A click inside last frame's list belongs to the list, not to the field.
    bool clickTaken = false;
    const bool savedDown = io.MouseDown[0];
    if (listShown && io.MouseClicked[0]) {
        const ImVec2 m = io.MousePos;
        if (m.x >= state.popupRect[0] && m.y >= state.popupRect[1] && m.x < state.popupRect[2] && m.y < state.popupRect[3]) {
            clickTaken = true;
            // The field would take a click outside its own rectangle as a reason to give up the
            // focus, and the list would close before the row could be used.
            io.MouseClicked[0] = false;
            io.MouseDown[0] = false;
        }
    }

    if (state.acceptByKey) {
        // Enter ends a single-line field: take the focus back so that typing goes on.
        ImGui::SetKeyboardFocusHere();
        state.acceptByKey = false;
        state.refocused = true;
    }
    if (width > 0.0f) ImGui::PushItemWidth(width);
    bool result = false;
    {
        // Escape would revert the text edited in place, and Enter would end the field: while the list
        // shows, both are the list's.
        HiddenKeyPress escape(ImGuiKey_Escape, hideEscape);
        // The three objects restore their keys at the end of this block, so only the text field
        // misses the presses. The list's own key tests must therefore stay above it.
        HiddenKeyPress enter(ImGuiKey_Enter, hideEnter);
        HiddenKeyPress padEnter(ImGuiKey_KeyPadEnter, hideEnter);
        result = ImGui::InputTextWithHint(label, hint, buffer, bufferSize,
                                          flags | ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackHistory |
                                              ImGuiInputTextFlags_CallbackCompletion,
                                          KeywordAutocompleteCallback, &state);
    }
    if (width > 0.0f) ImGui::PopItemWidth();
    if (clickTaken) {
        // The field has drawn; the held button is given back. The click itself stays with the list, so
        // that nothing drawn under the list later in this frame takes it as well.
        io.MouseDown[0] = savedDown;
    }

    // The rectangle belongs to the last item submitted, so it must be read before anything else is
    // drawn.
    const ImVec2 fieldMin = ImGui::GetItemRectMin();
    const ImVec2 fieldMax = ImGui::GetItemRectMax();
    const bool active = ImGui::GetActiveID() == id;

    state.suggestions.clear();
    const size_t length = strnlen(buffer, bufferSize);
    // The remembered cursor is capped at the text's length, as the caller may have shortened the
    // buffer since it was recorded.
    const KeywordSpan span = CurrentKeyword(buffer, std::min(state.cursor, static_cast<int32_t>(length)));
    const int32_t typedLength = span.typedEnd - span.start;
    // One typed byte gives no suggestions, and neither does a field without the focus.
    if (active && typedLength >= 2)
        FindKeywordCompletions(vocabulary, std::string_view(buffer + span.start, static_cast<size_t>(typedLength)),
                               state.suggestions, 8);
    state.count = static_cast<int32_t>(state.suggestions.size());
    state.popupOpen = active;

    if (state.count == 0) {
        state.selected = -1;
        if (regular) ImGui::PopFont();
        return result;
    }
    // When five suggestions shrink to two, a selection of 4 becomes 1. The -1 left by an insertion
    // becomes 0, so a shown list has a selected row.
    state.selected = std::clamp(state.selected, 0, state.count - 1);
    const std::string& chosen = state.suggestions[static_cast<size_t>(state.selected)];
    const ImGuiStyle& style = ImGui::GetStyle();

    // Ghost text: the rest of the selected suggestion after the typed part.
    if (state.cursor == span.end && typedLength > 0 && static_cast<size_t>(typedLength) < chosen.size()) {
        const float before = std::ceil(ImGui::CalcTextSize(buffer, buffer + state.cursor).x);
        ImGui::GetWindowDrawList()->AddText(
            ImVec2(fieldMin.x + style.FramePadding.x + before, fieldMin.y + style.FramePadding.y),
            WithAlpha(ColTextFaint(), 100), chosen.c_str() + typedLength);
    }

    char windowId[64];
    std::snprintf(windowId, sizeof windowId, "##ac_%s", label);
    const float fieldWidth = fieldMax.x - fieldMin.x;
    ImGui::SetNextWindowPos(ImVec2(fieldMin.x, fieldMax.y + 2.0f));
    ImGui::SetNextWindowSize(ImVec2(std::max(160.0f, fieldWidth), 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6.0f, 4.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ColPopupBg());
    ImGui::PushStyleColor(ImGuiCol_Border, ColSeparator());
    // The list must not take the focus, or the field would stop being active and the list would
    // vanish. It also receives no mouse input from the toolkit, so the rows are tested against the
    // pointer by hand.
    const ImGuiWindowFlags windowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    if (ImGui::Begin(windowId, nullptr, windowFlags)) {
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const float rowHeight = ImGui::GetFontSize() + 1.0f;
        const float rowWidth = ImGui::GetContentRegionAvail().x;
        for (int32_t i = 0; i < state.count; ++i) {
            const std::string& word = state.suggestions[static_cast<size_t>(i)];
            const ImVec2 rowMin = ImGui::GetCursorScreenPos();
            const ImVec2 rowMax(rowMin.x + rowWidth, rowMin.y + rowHeight);
            // Reserves the row's space and moves the layout cursor on; the row itself is painted
            // straight into the draw list.
            ImGui::Dummy(ImVec2(rowWidth, rowHeight));
            const ImVec2 m = io.MousePos;
            if (m.x >= rowMin.x && m.x < rowMax.x && m.y >= rowMin.y && m.y < rowMax.y) {
                state.selected = i;
                // A click on the border or between two rows matches no row: it inserts nothing,
                // yet is still kept from the field.
                if (clickTaken) state.pending = word;
            }
            const bool selected = i == state.selected;
            if (selected) draw->AddRectFilled(rowMin, rowMax, WithAlpha(ColAccentDark(), 80), 3.0f);
            const ImVec2 textPos(rowMin.x + 4.0f, rowMin.y + 1.0f);
            const uint32_t rest = selected ? ColText() : ColTextDim();
            if (typedLength > 0 && static_cast<size_t>(typedLength) <= word.size()) {
                // The typed part is painted in the accent colour and the rest starts where it
                // ends: with "woo" typed, "wooden" splits into "woo" and "den".
                const size_t head = std::min<size_t>(static_cast<size_t>(typedLength), 127);
                draw->AddText(textPos, ColAccent(), word.data(), word.data() + head);
                const float headWidth = ImGui::CalcTextSize(word.data(), word.data() + head).x;
                draw->AddText(ImVec2(textPos.x + headWidth, textPos.y), rest, word.data() + head, word.data() + word.size());
            } else {
                draw->AddText(textPos, rest, word.c_str());
            }
            // Scrolling follows the arrow keys only; a row selected by the pointer is already in
            // view.
            if (selected && state.scrollToSelected) {
                ImGui::SetScrollHereY(0.5f);
                state.scrollToSelected = false;
            }
        }
        const ImVec2 pos = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        state.popupRect = {pos.x, pos.y, pos.x + size.x, pos.y + size.y};
    }
    // The toolkit requires End even when Begin returned false, so it stands outside the condition.
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    // A field without suggestions has returned above, so it does not claim the arrow keys.
    if (active) SetNavigationPause(true);
    if (regular) ImGui::PopFont();
    return result;
}
