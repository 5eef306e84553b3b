#include "platform/KeyInput.h"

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

void RecordSdlKeyEvent(const SDL_Event& event) {
    if (event.type != SDL_KEYDOWN) return;
    KeyStroke stroke;
    stroke.key = KeyFromSdl(event.key.keysym.sym, event.key.keysym.scancode);
    const Uint16 mod = event.key.keysym.mod;
    stroke.ctrl = (mod & KMOD_CTRL) != 0;
    stroke.shift = (mod & KMOD_SHIFT) != 0;
    stroke.alt = (mod & KMOD_ALT) != 0;
    stroke.repeat = event.key.repeat != 0;
    RecordKeyStroke(stroke);
}
