/*
 * Feeds hand-made SDL events into the key record and checks which strokes, with which modifiers,
 * come out on different keyboard layouts. A key press is recorded at once from its key code and
 * scancode; the text event that follows may then rename the stroke, drop a modifier that was
 * needed for typing, or remove it. The record and the press that waits for its text are shared by
 * the whole process, so tests clear the frame before they start. Order matters: a text belongs to
 * the press directly before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/KeyLayer.h"
#include "platform/KeyInput.h"

namespace {

// The scancode is the place on the board under its US name, the key code what the layout puts
// there; on AZERTY the two differ for many keys.
SDL_Event KeyDown(SDL_Keycode sym, SDL_Scancode scancode, Uint16 mod, bool repeat = false) {
    SDL_Event event = {};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = sym;
    event.key.keysym.scancode = scancode;
    event.key.keysym.mod = mod;
    event.key.repeat = repeat ? 1 : 0;
    return event;
}

SDL_Event Typed(const char* text) {
    SDL_Event event = {};
    event.type = SDL_TEXTINPUT;
    // The event is zeroed and one byte is held back, so the text stays terminated even if it fills
    // the array.
    std::strncpy(event.text.text, text, sizeof(event.text.text) - 1);
    return event;
}

// One press as SDL reports it on a layout: the key code (the layout's unshifted symbol; the main row
// always gives its digit), the place, the modifiers, and the text event that follows it (none: nullptr).
struct Press {
    const char* what;
    SDL_Keycode sym;
    SDL_Scancode scancode;
    Uint16 mod;
    const char* text;
};

// The strokes a run of presses leaves in the record.
std::vector<KeyStroke> Record(const std::vector<Press>& presses) {
    // Starts from an empty record, whatever an earlier test left in it.
    ClearKeyFrame();
    for (const Press& p : presses) {
        RecordSdlKeyEvent(KeyDown(p.sym, p.scancode, p.mod));
        // The text must come straight after its own press; recorded after the loop, the texts
        // would find at most the last press.
        if (p.text != nullptr) RecordSdlKeyEvent(Typed(p.text));
    }
    // A copy, since the record is cleared before the strokes are returned.
    std::vector<KeyStroke> strokes = CurrentKeyFrame().strokes;
    ClearKeyFrame();
    return strokes;
}

}  // namespace

// Letters and punctuation are named by key code, main-row digits by scancode. AZERTY's A has
// SDLK_a at SDL_SCANCODE_Q and is A, while its 1 key has SDLK_AMPERSAND at SDL_SCANCODE_1 and is
// still Digit1.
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
    // Left Ctrl and right Shift, to show that either side of the keyboard counts.
    RecordSdlKeyEvent(KeyDown(SDLK_s, SDL_SCANCODE_S, KMOD_LCTRL | KMOD_RSHIFT));
    RecordSdlKeyEvent(KeyDown(SDLK_PERIOD, SDL_SCANCODE_PERIOD, KMOD_NONE, true));
    SDL_Event up = KeyDown(SDLK_b, SDL_SCANCODE_B, KMOD_NONE);
    // A release made from a press; the count of two strokes below shows that it adds none.
    up.type = SDL_KEYUP;
    RecordSdlKeyEvent(up);
    const KeyFrame& frame = CurrentKeyFrame();
    ASSERT_EQ(frame.strokes.size(), 2u);
    // Pressed takes the key, Ctrl, Shift and whether repeats count. Shift as 1 asks for it held
    // and 0 for it up; -1 leaves it open.
    EXPECT_TRUE(frame.Pressed(QvKey::S, true, 1));
    EXPECT_FALSE(frame.Pressed(QvKey::S, true, 0));
    EXPECT_FALSE(frame.Pressed(QvKey::Period, false, -1, false)) << "a repeat is not a press";
    EXPECT_TRUE(frame.Pressed(QvKey::Period, false, -1, true));
    ClearKeyFrame();
    EXPECT_TRUE(CurrentKeyFrame().strokes.empty());
}

// The text decides for the shortcut characters. French Shift+; is first recorded as Semicolon with
// Shift; the text "." turns it into Period and takes Shift off, because Shift was spent on typing
// the dot. Ctrl is kept, so German Ctrl+Shift+0 typing "=" ends as Ctrl+Equal. Digits and letters
// that type something else, such as "!" or "A", keep their key and their Shift.
TEST(KeyInput, ShortcutCharactersGoByTheCharacterThePressTypes) {
    struct Case {
        Press press;
        // NoKey means that the press leaves no stroke at all: a punctuation key that types another
        // character, such as "?" on the French comma key, must not trigger the comma's command.
        QvKey key;
        bool ctrl;
        // Expected false where Shift was needed to type a shortcut character, true where a digit
        // or letter key keeps it.
        bool shift;
    };
    const Case cases[] = {
        // French AZERTY: "." is Shift on the ";" key, "-" is the 6 key, ";" and "," have keys of their own.
        {{"fr: Shift+; types .", SDLK_SEMICOLON, SDL_SCANCODE_COMMA, KMOD_LSHIFT, "."}, QvKey::Period, false, false},
        {{"fr: the ; key", SDLK_SEMICOLON, SDL_SCANCODE_COMMA, KMOD_NONE, ";"}, QvKey::Semicolon, false, false},
        {{"fr: Ctrl on the 6 key types -", SDLK_6, SDL_SCANCODE_6, KMOD_LCTRL, "-"}, QvKey::Minus, true, false},
        {{"fr: the 6 key types -", SDLK_6, SDL_SCANCODE_6, KMOD_NONE, "-"}, QvKey::Minus, false, false},
        {{"fr: Ctrl+Shift+6 types nothing", SDLK_6, SDL_SCANCODE_6, KMOD_LCTRL | KMOD_LSHIFT, nullptr},
         QvKey::Digit6, true, true},
        {{"fr: Shift+6 types 6", SDLK_6, SDL_SCANCODE_6, KMOD_LSHIFT, "6"}, QvKey::Digit6, false, true},
        {{"fr: the 1 key types &", SDLK_1, SDL_SCANCODE_1, KMOD_NONE, "&"}, QvKey::Digit1, false, false},
        {{"fr: Ctrl+Shift+1 types 1", SDLK_1, SDL_SCANCODE_1, KMOD_LCTRL | KMOD_LSHIFT, "1"}, QvKey::Digit1, true,
         true},
        {{"fr: the 2 key types e acute", SDLK_2, SDL_SCANCODE_2, KMOD_NONE, "\xc3\xa9"}, QvKey::Digit2, false, false},
        {{"fr: Shift+, types ?", SDLK_COMMA, SDL_SCANCODE_M, KMOD_LSHIFT, "?"}, QvKey::NoKey, false, false},
        {{"fr: Ctrl+Z on the W place", SDLK_z, SDL_SCANCODE_W, KMOD_LCTRL, nullptr}, QvKey::Z, true, false},
        // German: ";" is Shift on the "," key, "=" is Shift+0, "-" sits where US has "/".
        {{"de: Shift+, types ;", SDLK_COMMA, SDL_SCANCODE_COMMA, KMOD_LSHIFT, ";"}, QvKey::Semicolon, false, false},
        {{"de: Ctrl+Shift+0 types =", SDLK_0, SDL_SCANCODE_0, KMOD_LCTRL | KMOD_LSHIFT, "="}, QvKey::Equal, true,
         false},
        {{"de: Ctrl+0 types 0", SDLK_0, SDL_SCANCODE_0, KMOD_LCTRL, "0"}, QvKey::Digit0, true, false},
        {{"de: the - key", SDLK_MINUS, SDL_SCANCODE_SLASH, KMOD_LCTRL, "-"}, QvKey::Minus, true, false},
        {{"de: the + key", SDLK_PLUS, SDL_SCANCODE_RIGHTBRACKET, KMOD_NONE, "+"}, QvKey::Equal, false, false},
        // US: Shift turns the punctuation keys into other characters; "+" is the Equal key's.
        {{"us: Shift+, types <", SDLK_COMMA, SDL_SCANCODE_COMMA, KMOD_LSHIFT, "<"}, QvKey::NoKey, false, false},
        {{"us: Shift+; types :", SDLK_SEMICOLON, SDL_SCANCODE_SEMICOLON, KMOD_RSHIFT, ":"}, QvKey::NoKey, false, false},
        {{"us: Ctrl+Shift+= types +", SDLK_EQUALS, SDL_SCANCODE_EQUALS, KMOD_LCTRL | KMOD_LSHIFT, "+"}, QvKey::Equal,
         true, false},
        {{"us: the . key", SDLK_PERIOD, SDL_SCANCODE_PERIOD, KMOD_NONE, "."}, QvKey::Period, false, false},
        {{"us: Shift+1 types !", SDLK_1, SDL_SCANCODE_1, KMOD_LSHIFT, "!"}, QvKey::Digit1, false, true},
        {{"us: Shift+a types A", SDLK_a, SDL_SCANCODE_A, KMOD_LSHIFT, "A"}, QvKey::A, false, true},
        {{"us: Space types a space", SDLK_SPACE, SDL_SCANCODE_SPACE, KMOD_NONE, " "}, QvKey::Space, false, false},
        // Dvorak: the punctuation keys sit elsewhere, their key codes say so.
        {{"dvorak: the . key", SDLK_PERIOD, SDL_SCANCODE_E, KMOD_NONE, "."}, QvKey::Period, false, false},
        {{"dvorak: the - key", SDLK_MINUS, SDL_SCANCODE_APOSTROPHE, KMOD_LCTRL, "-"}, QvKey::Minus, true, false},
        // The keypad: its digits keep their place, its "-" and "." are the characters they type.
        {{"keypad -", SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, KMOD_NONE, "-"}, QvKey::Minus, false, false},
        {{"keypad 1", SDLK_KP_1, SDL_SCANCODE_KP_1, KMOD_NUM, "1"}, QvKey::Keypad1, false, false},
        // A press whose text never comes (an input method, text input off) keeps its key code's key.
        {{"no text event", SDLK_SEMICOLON, SDL_SCANCODE_SEMICOLON, KMOD_NONE, nullptr}, QvKey::Semicolon, false,
         false},
    };
    for (const Case& c : cases) {
        // Records one press at a time, so no row can take the text of another.
        const std::vector<KeyStroke> strokes = Record({c.press});
        if (c.key == QvKey::NoKey) {
            EXPECT_TRUE(strokes.empty()) << c.press.what;
            continue;
        }
        ASSERT_EQ(strokes.size(), 1u) << c.press.what;
        EXPECT_EQ(strokes[0].key, c.key) << c.press.what;
        EXPECT_EQ(strokes[0].ctrl, c.ctrl) << c.press.what;
        EXPECT_EQ(strokes[0].shift, c.shift) << c.press.what;
    }
}

TEST(KeyInput, AltGrThatTypesTheCharacterIsNoModifier) {
    // A letter with Alt held. The typed ";" changes neither, although ";" is a shortcut character,
    // because letter keys are not renamed by their text.
    KeyStroke stroke;
    stroke.key = QvKey::Q;
    stroke.alt = true;
    const KeyStroke typed = StrokeWithTypedText(stroke, SDLK_q, KMOD_RALT, ";");
    EXPECT_EQ(typed.key, QvKey::Q) << "a letter key stays a letter key whatever it types";
    EXPECT_TRUE(typed.alt);
    // A key whose own symbol no table names ("<") typing "-" with AltGr.
    stroke.key = KeyFromSdl(SDLK_LESS, SDL_SCANCODE_NONUSBACKSLASH);
    // The press starts without a key, so the Minus below can come only from the typed text.
    ASSERT_EQ(stroke.key, QvKey::NoKey);
    // AltGr arrives as the right Alt. It was spent on typing "-", so the stroke loses its Alt and
    // matches the plain Minus shortcut.
    const KeyStroke minus = StrokeWithTypedText(stroke, SDLK_LESS, KMOD_RALT, "-");
    EXPECT_EQ(minus.key, QvKey::Minus);
    EXPECT_FALSE(minus.alt);
    // With the left Alt held as well, Alt remains set: that key took no part in the typing.
    const KeyStroke leftAlt = StrokeWithTypedText(stroke, SDLK_LESS, KMOD_RALT | KMOD_LALT, "-");
    EXPECT_TRUE(leftAlt.alt) << "the left Alt typed nothing";
}

TEST(KeyInput, EachPressTakesOnlyItsOwnText) {
    // Four presses in one frame, in order; a text that follows no press, or a press after another event,
    // changes nothing.
    std::vector<KeyStroke> strokes = Record({{"1", SDLK_1, SDL_SCANCODE_1, KMOD_NONE, "1"},
                                             {"fr .", SDLK_SEMICOLON, SDL_SCANCODE_COMMA, KMOD_LSHIFT, "."},
                                             {"Ctrl+Z", SDLK_z, SDL_SCANCODE_Z, KMOD_LCTRL, nullptr},
                                             {"fr -", SDLK_6, SDL_SCANCODE_6, KMOD_NONE, "-"}});
    // Four presses leave four strokes in their order. The third has no text of its own, and the
    // "-" that comes later must go to the fourth.
    ASSERT_EQ(strokes.size(), 4u);
    EXPECT_EQ(strokes[0].key, QvKey::Digit1);
    EXPECT_EQ(strokes[1].key, QvKey::Period);
    EXPECT_EQ(strokes[2].key, QvKey::Z);
    EXPECT_EQ(strokes[3].key, QvKey::Minus);

    ClearKeyFrame();
    RecordSdlKeyEvent(KeyDown(SDLK_z, SDL_SCANCODE_Z, KMOD_LCTRL));
    SDL_Event up = KeyDown(SDLK_z, SDL_SCANCODE_Z, KMOD_LCTRL);
    up.type = SDL_KEYUP;
    // The release comes between the press and the text, so the press no longer waits for one.
    RecordSdlKeyEvent(up);
    RecordSdlKeyEvent(Typed(";"));  // an input method's text, long after the press
    ASSERT_EQ(CurrentKeyFrame().strokes.size(), 1u);
    EXPECT_EQ(CurrentKeyFrame().strokes[0].key, QvKey::Z);
    // Even a shortcut character makes no stroke by itself; text can change a recorded press but
    // not create one.
    RecordSdlKeyEvent(Typed("-"));
    EXPECT_EQ(CurrentKeyFrame().strokes.size(), 1u) << "a text with no press before it is no key";

    // The frame ended between the press and its text: the stroke in the same place of the next frame's
    // record is another one and stays.
    ClearKeyFrame();
    RecordSdlKeyEvent(KeyDown(SDLK_PERIOD, SDL_SCANCODE_PERIOD, KMOD_NONE));
    // Ending the frame must also forget the press that waits for its text. The next frame's first
    // stroke has the same index, so a match by index alone would hand it the "<" meant for the
    // period.
    ClearKeyFrame();
    KeyStroke m;
    m.key = QvKey::M;
    // Put into the record directly, without an SDL press, so it is not waiting for any text.
    RecordKeyStroke(m);
    RecordSdlKeyEvent(Typed("<"));
    ASSERT_EQ(CurrentKeyFrame().strokes.size(), 1u);
    EXPECT_EQ(CurrentKeyFrame().strokes[0].key, QvKey::M);
    ClearKeyFrame();
}

// The text has to be exactly one of the listed characters: "--" is too long, and the dash in the
// last row is a three-byte UTF-8 character, not the ASCII "-". "+" and "=" share the Equal key.
TEST(KeyInput, TypedTextNamesOnlyTheShortcutCharacters) {
    const struct {
        const char* text;
        QvKey key;
    } cases[] = {{",", QvKey::Comma}, {".", QvKey::Period}, {"=", QvKey::Equal},  {"+", QvKey::Equal},
                 {"-", QvKey::Minus}, {";", QvKey::Semicolon}, {"", QvKey::NoKey}, {"--", QvKey::NoKey},
                 {":", QvKey::NoKey}, {"a", QvKey::NoKey},  {"\xe2\x80\x93", QvKey::NoKey}};
    for (const auto& c : cases) EXPECT_EQ(KeyFromTypedText(c.text), c.key) << "\"" << c.text << "\"";
    // A null text is treated like an empty one.
    EXPECT_EQ(KeyFromTypedText(nullptr), QvKey::NoKey);
}
