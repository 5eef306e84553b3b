#pragma once
// The keys the command step reads: each frame's presses and repeats as the window system reported them,
// in order, with the Ctrl and Shift state of each; every press of the frame runs its command. The
// user-interface toolkit sees scancodes only, which do not follow the keyboard layout; this layer keeps
// letters by the layout's key (the key code), the shortcut characters (, . = - ;) by the character the
// press typed, and the digits of the main row by their position (the scancode), so a French or German
// layout gives the commands the key caps and the typed characters say. Fed by the platform layer on the
// user-interface thread as events arrive; the command step reads the frame's record and clears it.

#include <cstddef>
#include <cstdint>
#include <vector>

// The keys the command tables name. Keypad digits are kept apart from the main row's.
enum class QvKey : int32_t {
    NoKey = 0,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,  // main row
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    Comma, Period, Equal, Minus, Semicolon,
    Space, Escape, Up, Down, Delete, Backspace, F1,
};

// The main-row digit key for 0..9.
QvKey DigitKey(int32_t digit);

// One press or key repeat in a frame.
struct KeyStroke {
    QvKey key = QvKey::NoKey;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool repeat = false;  // a key repeat of a held key, not a new press
};

// What one frame saw.
struct KeyFrame {
    std::vector<KeyStroke> strokes;

    // The key went down in this frame with Ctrl as given (`repeats`: key repeats count too). Shift is
    // tested only when `shift` is set: 1 requires it, 0 forbids it, -1 ignores it.
    bool Pressed(QvKey key, bool ctrl, int32_t shift = -1, bool repeats = false) const;
};

// The process-wide record of the current frame.
KeyFrame& CurrentKeyFrame();
// Records one key event.
void RecordKeyStroke(const KeyStroke& stroke);
// Forgets everything recorded (after a frame, and after a dialog took the key releases).
void ClearKeyFrame();
// Counts the clearings, so that a stroke's place in the record can be told apart from the same place of a
// later frame's record.
uint64_t KeyFrameClearings();
// Puts `stroke` in place of the recorded stroke at `index` (QvKey::NoKey removes it); an index past the
// record is ignored. The platform layer completes a press with the character it typed so.
void ReplaceKeyStroke(size_t index, const KeyStroke& stroke);
