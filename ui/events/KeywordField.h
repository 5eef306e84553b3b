#pragma once
// The keyword text field with completion from the sound library's keyword vocabulary, used by the event
// inspector and the batch editor. Each field keeps a KeywordCompletionState (KeywordFieldState.h) in a
// process-wide map keyed by the toolkit ID of its label; the map lives for the whole run. While the
// suggestion list shows, the field raises the navigation pause (SetNavigationPause) so that the arrow
// keys, Tab and Enter reach the list in the next frame. UI thread only.

#include <imgui.h>

#include <cstddef>
#include <vector>

#include "ui/events/KeywordFieldState.h"

// Draws the field over `buffer` (zero-terminated, bufferSize bytes, edited in place) with `hint` while
// it is empty and, below it, the suggestions for the word under the cursor. `width` > 0 sets the field's
// width. `flags` are the caller's text-field flags. Returns the text field's result.
bool KeywordAutocompleteInput(const char* label, const char* hint, char* buffer, size_t bufferSize,
                              const std::vector<KeywordEntry>& vocabulary, float width, ImGuiInputTextFlags flags);

// The field's callback: records the cursor and inserts a pending suggestion. Returns 0.
int KeywordAutocompleteCallback(ImGuiInputTextCallbackData* data);

// Inserts the pending suggestion of the state in data->UserData in place of the word under the cursor,
// when it fits; records the cursor. Returns 0.
int ReplaceCurrentKeyword(ImGuiInputTextCallbackData* data);

// The state of the field with this toolkit ID, made on first use.
KeywordCompletionState& KeywordCompletionStateFor(ImGuiID id);
