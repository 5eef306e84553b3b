#pragma once
// Feeds the command step's key layer (app/KeyLayer.h) from SDL's key events: letters and punctuation by
// key code (they follow the keyboard layout), the main row's digits and the keypad by scancode (their
// place), each with the Ctrl, Shift and Alt state of the event.

#include <SDL_events.h>

#include "app/KeyLayer.h"

// The key layer's key for an SDL key; QvKey::NoKey for keys the commands do not use.
QvKey KeyFromSdl(SDL_Keycode keycode, SDL_Scancode scancode);

// Records a key press or repeat; other events are ignored.
void RecordSdlKeyEvent(const SDL_Event& event);
