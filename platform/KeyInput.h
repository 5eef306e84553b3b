#pragma once
// Feeds the command step's key layer (app/KeyLayer.h) from SDL's key events. Letters follow the layout's
// key code; the main row's digits and the keypad keep their place (the scancode), as a browser keeps its
// tab chords there. A shortcut that names a character (, . = - ;) goes by the character the press types:
// SDL's key code is the layout's unshifted symbol of the key (and always the digit on the main row), so
// the press is completed by the text event SDL sends right after it. French AZERTY types "." with Shift on
// the ";" key and "-" on the 6 key; German types ";" with Shift on the "," key and "=" with Shift on 0.
// Where a main-row key types such a character (AZERTY's "-" on 6), the character wins. The Shift (or
// AltGr) that typed the character is part of the character and no longer counts as a modifier.

#include <SDL_events.h>

#include "app/KeyLayer.h"

// The key layer's key for an SDL key as its key code and place name it; QvKey::NoKey for keys the
// commands do not use.
QvKey KeyFromSdl(SDL_Keycode keycode, SDL_Scancode scancode);

// The key a typed text names when it is one of the shortcut characters (, . = + - ;; "+" is the Equal
// key, as the keys that carry both report either); QvKey::NoKey for any other text, or more than one
// character.
QvKey KeyFromTypedText(const char* text);

// A recorded press completed by the text it typed: `keycode` is the press's key code, `stroke` what
// KeyFromSdl and the modifiers made of it. A shortcut character decides the key; another character makes
// a punctuation key no key at all (US Shift+"," types "<", not a comma), and leaves letters, the main row,
// the keypad and the named keys (Space, Escape, ...) as they were.
KeyStroke StrokeWithTypedText(const KeyStroke& stroke, SDL_Keycode keycode, Uint16 mod, const char* text);

// Records a key press or repeat, and completes the press just recorded with the text event that follows
// it; other events are ignored.
void RecordSdlKeyEvent(const SDL_Event& event);
