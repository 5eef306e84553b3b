/*
 * Checks how a fixed-size text field stores what it is given: a field of N bytes holds at most N -
 * 1 bytes of text, and the rest is zero. Set cuts a long text at a UTF-8 character boundary, while
 * SetWhole refuses it and keeps the old content. The Event setters for the pinned path and the
 * library filter refuse in the same way and can also report why.
 */
#include "model/FixedText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "model/Event.h"

namespace {

std::string Repeat(std::size_t count, char c) {
    return std::string(count, c);
}

TEST(FixedTextTest, StartsAsAllZeroBytesEvenWhenDefaultInitialisedOverGarbage) {
    alignas(FixedText<32>) unsigned char storage[sizeof(FixedText<32>)];
    // The bytes start as non-zero, so any byte the constructor skips is caught by the loop below.
    std::memset(storage, 0xAB, sizeof(storage));
    auto* text = new (storage) FixedText<32>;  // default-initialisation, not value-initialisation
    for (std::size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(text->data()[i], '\0') << i;
    }
    EXPECT_TRUE(text->empty());
    EXPECT_EQ(text->view(), "");
    // The capacity counts the closing zero, so a text can have 31 bytes at most.
    EXPECT_EQ(text->capacity(), 32u);
    text->~FixedText<32>();
}

TEST(FixedTextTest, SetCutsToFitAtCharacterBoundaries) {
    const std::string e2 = "\xC3\xA9";              // é, 2 bytes
    const std::string e3 = "\xE2\x82\xAC";          // €, 3 bytes
    const std::string e4 = "\xF0\x9F\x98\x80";      // 😀, 4 bytes
    // Each limit is 31 bytes. Thirty letters and a 2-byte character make 32; cutting at 31 would
    // leave half a character, so the whole character goes and 30 bytes stay. Eleven 3-byte
    // characters make 33 bytes and keep ten, which is 30. A run of continuation bytes has no
    // character start to go back to, so it keeps 31.
    const struct {
        const char* what;
        std::string input;
        std::string stored;
    } cases[] = {
        {"31 bytes fit whole", Repeat(31, 'a'), Repeat(31, 'a')},
        {"32 bytes lose the last", Repeat(32, 'a'), Repeat(31, 'a')},
        {"much longer", Repeat(100, 'a'), Repeat(31, 'a')},
        {"2-byte char ending at byte 31 fits", Repeat(29, 'a') + e2, Repeat(29, 'a') + e2},
        {"2-byte char across the cut is dropped", Repeat(30, 'a') + e2, Repeat(30, 'a')},
        {"3-byte char ending at byte 31 fits", Repeat(28, 'a') + e3, Repeat(28, 'a') + e3},
        {"3-byte char, 2 bytes before the cut", Repeat(29, 'a') + e3, Repeat(29, 'a')},
        {"3-byte char, 1 byte before the cut", Repeat(30, 'a') + e3, Repeat(30, 'a')},
        {"4-byte char ending at byte 31 fits", Repeat(27, 'a') + e4, Repeat(27, 'a') + e4},
        {"4-byte char, 3 bytes before the cut", Repeat(28, 'a') + e4, Repeat(28, 'a')},
        {"4-byte char starting at the cut", Repeat(31, 'a') + e4, Repeat(31, 'a')},
        {"multi-byte text throughout", e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3,
         e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3 + e3},
        {"a zero byte ends the text", std::string("ab\0cd", 5), "ab"},
        {"malformed run of continuation bytes is cut at the byte limit", Repeat(40, '\x80'), Repeat(31, '\x80')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedText<32> text;
        text.Set(Repeat(31, 'z'));  // earlier content must not show through
        text.Set(c.input);
        EXPECT_EQ(text.view(), c.stored);
        // The whole tail must be zero and not just the byte after the text, or the earlier z bytes
        // would remain in the field.
        for (std::size_t i = c.stored.size(); i < 32; ++i) {
            ASSERT_EQ(text.data()[i], '\0') << i;
        }
    }
}

TEST(FixedTextTest, SetWholeRefusesWhatDoesNotFitAndLeavesTheFieldAlone) {
    // A 16-byte field takes 15 bytes of text. Inputs with a zero byte pass their length
    // explicitly, since std::string would otherwise stop at the zero.
    const struct {
        const char* what;
        std::string input;
        bool accepted;
    } cases[] = {
        {"fits exactly", Repeat(15, 'p'), true},
        {"empty clears", "", true},
        {"one byte too long", Repeat(16, 'p'), false},
        {"embedded zero", std::string("/a\0/b", 5), false},
        {"trailing zero", std::string("abc\0", 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedText<16> text;
        text.Set("before");
        EXPECT_EQ(text.SetWhole(c.input), c.accepted);
        EXPECT_EQ(text.view(), c.accepted ? c.input : std::string("before"));
    }
}

TEST(FixedTextTest, EventPathSettersRefuseRatherThanCut) {
    const std::string longest(511, 'p');
    // The path has 18 + 600 + 4 = 622 bytes, well over the limit of 511.
    const std::string tooLong = "/home/user/sounds/" + std::string(600, 'q') + ".wav";
    const struct {
        const char* what;
        std::string value;
        bool accepted;
        std::string statusStart;
    } cases[] = {
        {"511 bytes fit", longest, true, ""},
        {"ordinary path", "/home/user/sounds/door.wav", true, ""},
        {"over-long path", tooLong, false, "too long (over 511 bytes): /home/user/sounds/qq"},
        {"zero byte", std::string("/tmp/a\0.wav", 11), false, "contains a zero byte: /tmp/a\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Event event;
        // Both fields start with valid text, so a refusal can be seen to leave the old value in
        // place.
        ASSERT_TRUE(SetEventPinnedFile(event, "/old/file.wav", nullptr));
        ASSERT_TRUE(SetEventLibFilter(event, "Old Library", nullptr));
        // The marker text shows that a successful call does not write to the status.
        std::string pinStatus = "unchanged";
        std::string filterStatus = "unchanged";
        EXPECT_EQ(SetEventPinnedFile(event, c.value, &pinStatus), c.accepted);
        EXPECT_EQ(SetEventLibFilter(event, c.value, &filterStatus), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(event.pinnedFile.view(), c.value);
            EXPECT_EQ(event.libFilter.view(), c.value);
            EXPECT_EQ(pinStatus, "unchanged");
        } else {
            EXPECT_EQ(event.pinnedFile.view(), "/old/file.wav");
            EXPECT_EQ(event.libFilter.view(), "Old Library");
            // rfind with position 0 tries only the start of the string, so a result of 0 means
            // that the status begins with this text.
            EXPECT_EQ(pinStatus.rfind("Path " + c.statusStart, 0), 0u) << pinStatus;
            EXPECT_EQ(filterStatus.rfind("Library filter " + c.statusStart, 0), 0u) << filterStatus;
            // The refused path alone has 622 bytes, so the message can quote only its beginning.
            EXPECT_LT(pinStatus.size(), 100u) << "the status is meant to be short";
        }
    }
    Event event;
    EXPECT_FALSE(SetEventPinnedFile(event, tooLong, nullptr));  // no status wanted
    EXPECT_TRUE(event.pinnedFile.empty());
}

TEST(FixedTextTest, KeywordsOf255CharactersFitAnEvent) {
    Event event;
    const std::string keywords(255, 'k');
    ASSERT_TRUE(event.keywords.SetWhole(keywords));
    EXPECT_EQ(event.keywords.view(), keywords);
    // The 255 characters fill places 0 to 254 and the closing zero takes the last byte, so one
    // more character is refused.
    EXPECT_EQ(event.keywords.data()[255], '\0');
    EXPECT_FALSE(event.keywords.SetWhole(keywords + "k"));
}

}  // namespace
