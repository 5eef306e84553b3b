#include <gtest/gtest.h>

#include "app/KeyLayer.h"
#include "platform/KeyInput.h"

namespace {

SDL_Event KeyDown(SDL_Keycode sym, SDL_Scancode scancode, Uint16 mod, bool repeat = false) {
    SDL_Event event = {};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = sym;
    event.key.keysym.scancode = scancode;
    event.key.keysym.mod = mod;
    event.key.repeat = repeat ? 1 : 0;
    return event;
}

}  // namespace

TEST(KeyInput, LettersFollowTheLayoutDigitsTheirPlace) {
    struct Case {
        SDL_Keycode sym;
        SDL_Scancode scancode;
        QvKey key;
        const char* what;
    };
    const Case cases[] = {
        {SDLK_a, SDL_SCANCODE_Q, QvKey::A, "AZERTY A sits where QWERTY has Q"},
        {SDLK_z, SDL_SCANCODE_W, QvKey::Z, "AZERTY Z"},
        {SDLK_w, SDL_SCANCODE_Z, QvKey::W, "AZERTY W"},
        {SDLK_AMPERSAND, SDL_SCANCODE_1, QvKey::Digit1, "AZERTY's 1 key gives '&' but is the 1 key"},
        {SDLK_0, SDL_SCANCODE_0, QvKey::Digit0, "main-row 0"},
        {SDLK_KP_1, SDL_SCANCODE_KP_1, QvKey::Keypad1, "keypad 1 is not the main-row 1"},
        {SDLK_COMMA, SDL_SCANCODE_M, QvKey::Comma, "AZERTY comma"},
        {SDLK_SEMICOLON, SDL_SCANCODE_COMMA, QvKey::Semicolon, "AZERTY semicolon"},
        {SDLK_EQUALS, SDL_SCANCODE_EQUALS, QvKey::Equal, "equals"},
        {SDLK_MINUS, SDL_SCANCODE_MINUS, QvKey::Minus, "minus"},
        {SDLK_PERIOD, SDL_SCANCODE_PERIOD, QvKey::Period, "period"},
        {SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, QvKey::Escape, "escape"},
        {SDLK_F1, SDL_SCANCODE_F1, QvKey::F1, "F1"},
        {SDLK_DELETE, SDL_SCANCODE_DELETE, QvKey::Delete, "delete"},
        {SDLK_F2, SDL_SCANCODE_F2, QvKey::NoKey, "a key no command uses"},
    };
    for (const Case& c : cases) EXPECT_EQ(KeyFromSdl(c.sym, c.scancode), c.key) << c.what;
}

TEST(KeyInput, PressesAndRepeatsWithTheirModifiersAreRecorded) {
    ClearKeyFrame();
    RecordSdlKeyEvent(KeyDown(SDLK_s, SDL_SCANCODE_S, KMOD_LCTRL | KMOD_RSHIFT));
    RecordSdlKeyEvent(KeyDown(SDLK_PERIOD, SDL_SCANCODE_PERIOD, KMOD_NONE, true));
    SDL_Event up = KeyDown(SDLK_b, SDL_SCANCODE_B, KMOD_NONE);
    up.type = SDL_KEYUP;
    RecordSdlKeyEvent(up);
    const KeyFrame& frame = CurrentKeyFrame();
    ASSERT_EQ(frame.strokes.size(), 2u);
    EXPECT_TRUE(frame.Pressed(QvKey::S, true, 1));
    EXPECT_FALSE(frame.Pressed(QvKey::S, true, 0));
    EXPECT_FALSE(frame.Pressed(QvKey::Period, false, -1, false)) << "a repeat is not a press";
    EXPECT_TRUE(frame.Pressed(QvKey::Period, false, -1, true));
    ClearKeyFrame();
    EXPECT_TRUE(CurrentKeyFrame().strokes.empty());
}
