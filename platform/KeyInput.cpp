#include "platform/KeyInput.h"

#include <cstddef>
#include <cstdint>

namespace {

bool IsCharacterKey(QvKey key) {
    return key == QvKey::Comma || key == QvKey::Period || key == QvKey::Equal || key == QvKey::Minus ||
           key == QvKey::Semicolon;
}

bool IsPlaceKey(QvKey key) { return key >= QvKey::Digit0 && key <= QvKey::Keypad9; }

// The press recorded last, until the text it typed arrives or another event comes between.
struct OpenPress {
    bool open = false;
    bool recorded = false;  // in the record at `index` (a press of no key waits here unrecorded)
    size_t index = 0;
    uint64_t clearings = 0;  // the record's clearings when it was recorded
    KeyStroke stroke;
    SDL_Keycode keycode = SDLK_UNKNOWN;
    Uint16 mod = 0;
};

OpenPress gOpenPress;

}  // namespace

QvKey KeyFromSdl(SDL_Keycode keycode, SDL_Scancode scancode) {
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
        return DigitKey(static_cast<int32_t>(scancode - SDL_SCANCODE_1) + 1);
    }
    if (scancode == SDL_SCANCODE_0) return QvKey::Digit0;
    if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) {
        return static_cast<QvKey>(static_cast<int32_t>(QvKey::Keypad1) + (scancode - SDL_SCANCODE_KP_1));
    }
    if (scancode == SDL_SCANCODE_KP_0) return QvKey::Keypad0;
    if (keycode >= SDLK_a && keycode <= SDLK_z) {
        return static_cast<QvKey>(static_cast<int32_t>(QvKey::A) + (keycode - SDLK_a));
    }
    switch (keycode) {
        case SDLK_COMMA: return QvKey::Comma;
        case SDLK_PERIOD: return QvKey::Period;
        case SDLK_EQUALS: return QvKey::Equal;
        case SDLK_PLUS: return QvKey::Equal;  // layouts where "=" and "+" share a key report either
        case SDLK_MINUS: return QvKey::Minus;
        case SDLK_SEMICOLON: return QvKey::Semicolon;
        case SDLK_SPACE: return QvKey::Space;
        case SDLK_ESCAPE: return QvKey::Escape;
        case SDLK_UP: return QvKey::Up;
        case SDLK_DOWN: return QvKey::Down;
        case SDLK_DELETE: return QvKey::Delete;
        case SDLK_BACKSPACE: return QvKey::Backspace;
        case SDLK_F1: return QvKey::F1;
        default: return QvKey::NoKey;
    }
}

QvKey KeyFromTypedText(const char* text) {
    if (text == nullptr || text[0] == '\0' || text[1] != '\0') return QvKey::NoKey;
    switch (text[0]) {
        case ',': return QvKey::Comma;
        case '.': return QvKey::Period;
        case '=': return QvKey::Equal;
        case '+': return QvKey::Equal;
        case '-': return QvKey::Minus;
        case ';': return QvKey::Semicolon;
        default: return QvKey::NoKey;
    }
}

KeyStroke StrokeWithTypedText(const KeyStroke& stroke, SDL_Keycode keycode, Uint16 mod, const char* text) {
    const QvKey typed = KeyFromTypedText(text);
    KeyStroke result = stroke;
    if (typed == QvKey::NoKey) {
        // Another character: a punctuation key (or one the tables do not know) typed something no shortcut
        // names; letters, the main row, the keypad and the named keys stay.
        if (IsCharacterKey(stroke.key)) result.key = QvKey::NoKey;
        return result;
    }
    if (stroke.key != QvKey::NoKey && !IsCharacterKey(stroke.key) && !IsPlaceKey(stroke.key)) return result;
    result.key = typed;
    // The key's own symbol unshifted is the character: Shift and AltGr typed nothing of it and still count
    // (Ctrl+Shift+"-" on a US keyboard types "_", so it never comes here). Otherwise they typed it.
    const bool ownSymbol = text[0] == static_cast<char>(keycode) && keycode > 0 && keycode < 0x80;
    if (!ownSymbol) {
        result.shift = false;
        if ((mod & (KMOD_RALT | KMOD_MODE)) != 0) result.alt = (mod & KMOD_LALT) != 0;
    }
    return result;
}

void RecordSdlKeyEvent(const SDL_Event& event) {
    if (event.type == SDL_TEXTINPUT) {
        // SDL sends the text of a press right after the press itself.
        if (!gOpenPress.open) return;
        gOpenPress.open = false;
        const KeyStroke completed =
            StrokeWithTypedText(gOpenPress.stroke, gOpenPress.keycode, gOpenPress.mod, event.text.text);
        if (!gOpenPress.recorded) {
            RecordKeyStroke(completed);
        } else if (gOpenPress.clearings == KeyFrameClearings()) {
            ReplaceKeyStroke(gOpenPress.index, completed);
        }
        return;
    }
    if (event.type == SDL_TEXTEDITING) return;
    gOpenPress.open = false;
    if (event.type != SDL_KEYDOWN) return;
    KeyStroke stroke;
    stroke.key = KeyFromSdl(event.key.keysym.sym, event.key.keysym.scancode);
    const Uint16 mod = event.key.keysym.mod;
    stroke.ctrl = (mod & KMOD_CTRL) != 0;
    stroke.shift = (mod & KMOD_SHIFT) != 0;
    stroke.alt = (mod & KMOD_ALT) != 0;
    stroke.repeat = event.key.repeat != 0;
    gOpenPress.open = true;
    gOpenPress.stroke = stroke;
    gOpenPress.keycode = event.key.keysym.sym;
    gOpenPress.mod = mod;
    gOpenPress.recorded = stroke.key != QvKey::NoKey;
    gOpenPress.index = CurrentKeyFrame().strokes.size();
    gOpenPress.clearings = KeyFrameClearings();
    RecordKeyStroke(stroke);
}
