/*
 * Checks small helpers for clamping, escaping, hex output, word splitting, exact path lookup,
 * random bytes and joining threads. Most tests run a table of inputs with literal results and
 * print the input when a row fails. Text is treated as bytes with ASCII rules, so many rows carry
 * bytes above 127 to fix whether a helper keeps them or ends a word there. The helpers for random
 * bytes and threads are instead judged by the traces they leave in buffers and flags.
 */
#include "model/TextHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/AppState.h"
#include "library/UcsGuess.h"
#include "model/Event.h"
#include "model/Project.h"

namespace {

TEST(TextHelpersTest, ClampInt) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // The bounds themselves are included, and the rows with the extreme integers would expose a
    // clamp that subtracts and overflows. When high is below low, both 5 and 3 with bounds 4 and 2
    // give 4.
    const struct {
        int32_t value, low, high, expected;
    } cases[] = {
        {5, 0, 3, 3}, {-1, 0, 3, 0}, {2, 0, 3, 2}, {0, 0, 3, 0}, {3, 0, 3, 3},
        {5, 4, 2, 4},  // a high below low acts as low
        {3, 4, 2, 4}, {kMin, -10, 10, -10}, {kMax, -10, 10, 10}, {7, kMin, kMax, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClampInt(c.value, c.low, c.high), c.expected) << c.value << " " << c.low << " " << c.high;
    }
}

TEST(TextHelpersTest, ControlBytesAreFoundAndShownAsHex) {
    using namespace std::string_literals;
    EXPECT_FALSE(HasControlBytes(""));
    EXPECT_FALSE(HasControlBytes("Audio/boom 01 (\xC3\xA9).wav"));  // space and UTF-8 are fine
    // The last two bytes matter where char is signed: 0x80 is then -128, and a plain comparison
    // with 0x20 would wrongly count it as a control byte.
    EXPECT_FALSE(HasControlBytes("~!@#$%^&*()_+{}|:<>?`-=[]\\;',./ \x80\xFF"));
    EXPECT_TRUE(HasControlBytes("a\x1F"));
    EXPECT_TRUE(HasControlBytes("\x7F"));
    EXPECT_TRUE(HasControlBytes("tab\there"));
    // The s suffix builds a std::string of full length; as a C string the text would end at the
    // zero byte and the check would miss it.
    EXPECT_TRUE(HasControlBytes("nul\0inside"s));

    EXPECT_EQ(PrintablePath("Audio/boom.wav"), "Audio/boom.wav");
    // A control byte turns into a backslash, an x and two uppercase hex digits, so an escape
    // sequence in a file name cannot act on a terminal. The printable rest, [2J, stays as it is.
    EXPECT_EQ(PrintablePath("bo\x1B[2Jom.wav"), "bo\\x1B[2Jom.wav");
    EXPECT_EQ(PrintablePath("a\tb\nc\x7F"), "a\\x09b\\x0Ac\\x7F");
    EXPECT_EQ(PrintablePath("x\0y"s), "x\\x00y");
    EXPECT_EQ(PrintablePath("\xC3\xA9 \x80"), "\xC3\xA9 \x80");  // bytes above 0x7F are kept
}

TEST(TextHelpersTest, ClampFloat) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Follows the integer version, including low winning over a smaller high. Infinities land on
    // the nearer bound.
    const struct {
        float value, low, high, expected;
    } cases[] = {
        {1.5f, 0.0f, 1.0f, 1.0f}, {-0.5f, 0.0f, 1.0f, 0.0f}, {0.25f, 0.0f, 1.0f, 0.25f},
        {5.0f, 4.0f, 2.0f, 4.0f}, {kInf, 0.0f, 1.0f, 1.0f},  {-kInf, 0.0f, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClampFloat(c.value, c.low, c.high), c.expected) << c.value << " " << c.low << " " << c.high;
    }
    // Kept out of the table because NaN is unequal to itself and EXPECT_EQ would fail. ClampFloat
    // passes it through, so callers that need a number must test for it themselves.
    EXPECT_TRUE(std::isnan(ClampFloat(std::nanf(""), 0.0f, 1.0f)));
}

TEST(TextHelpersTest, HashToHex16) {
    // The result has 16 lowercase digits, padded with zeros: 255 gives fourteen zeros and ff. The
    // last value checks that a set top bit is not taken for a sign.
    EXPECT_EQ(HashToHex16(255), "00000000000000ff");
    EXPECT_EQ(HashToHex16(0), "0000000000000000");
    EXPECT_EQ(HashToHex16(std::numeric_limits<uint64_t>::max()), "ffffffffffffffff");
    EXPECT_EQ(HashToHex16(0x0123456789ABCDEFull), "0123456789abcdef");
    EXPECT_EQ(HashToHex16(0x8000000000000001ull), "8000000000000001");
}

TEST(TextHelpersTest, XmlEscape) {
    EXPECT_EQ(XmlEscape("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
    EXPECT_EQ(XmlEscape("it's > that"), "it&apos;s &gt; that");
    // Existing entities are not recognised: the ampersand is escaped again. Escaping a text twice
    // therefore changes it.
    EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");
    EXPECT_EQ(XmlEscape("plain caf\xC3\xA9\t\n"), "plain caf\xC3\xA9\t\n");
    EXPECT_EQ(XmlEscape(""), "");
}

TEST(TextHelpersTest, XmlElementText) {
    // Returns the content of the first complete element and decodes the five named entities;
    // numeric or unknown ones stay as written. A missing or unclosed element gives empty text. The
    // tag must match whole, so AB does not count as A, and the closing tag is looked for after the
    // opening one.
    const struct {
        const char* xml;
        const char* tag;
        const char* expected;
    } cases[] = {
        {"<BWFXML><USER>Tom &amp; Jerry</USER></BWFXML>", "USER", "Tom & Jerry"},
        {"<BWFXML><USER>Tom</USER></BWFXML>", "NOTE", ""},
        {"<A>&copy; 2024</A>", "A", "&copy; 2024"},
        {"<A>&lt;&gt;&quot;&apos;&amp;</A>", "A", "<>\"'&"},
        {"<A>&amp;lt;</A>", "A", "&lt;"},  // one pass, left to right
        {"<A>x &amp</A>", "A", "x &amp"},
        {"<A>&#38;</A>", "A", "&#38;"},
        {"<A>first</A><A>second</A>", "A", "first"},
        {"</A>junk<A>after</A>", "A", "after"},
        {"<A>never closed", "A", ""},
        {"<AB>wrong</AB><A>right</A>", "A", "right"},
        {"<A></A>", "A", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmlElementText(c.xml, c.tag), c.expected) << c.xml;
    }
}

TEST(TextHelpersTest, CaseChanges) {
    EXPECT_EQ(CapitalizeWord("dOOR"), "Door");
    EXPECT_EQ(CapitalizeWord("x"), "X");
    EXPECT_EQ(CapitalizeWord(""), "");
    // The T becomes lowercase, while both two-byte letters stay, since their bytes lie outside
    // ASCII.
    EXPECT_EQ(CapitalizeWord("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // bytes above 127 untouched
    EXPECT_EQ(ToLower("MiXeD 42 \xC3\x89"), "mixed 42 \xC3\x89");
}

TEST(TextHelpersTest, SplitTokens) {
    // Mode 1 marks a leading plus, 2 a leading minus and 0 neither. One sign is stripped at most,
    // so "+-x" is the word "-x" in mode 1, and a sign standing alone is itself a word in mode 0.
    // Hyphens inside a word stay; blanks, tabs, commas and semicolons separate.
    const struct {
        const char* text;
        std::vector<std::pair<std::string, int32_t>> tokens;
    } cases[] = {
        {"+metal, -wood;;door slam", {{"metal", 1}, {"wood", 2}, {"door", 0}, {"slam", 0}}},
        {"-", {{"-", 0}}},
        {"+", {{"+", 0}}},
        {"", {}},
        {" \t,; ", {}},
        {"Door\tSLAM", {{"Door", 0}, {"SLAM", 0}}},
        {"a-b +-x", {{"a-b", 0}, {"-x", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<KeywordToken> tokens = SplitTokens(c.text);
        // Fatal, because the loop indexes both lists by the same position.
        ASSERT_EQ(tokens.size(), c.tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tokens[i].word, c.tokens[i].first) << i;
            EXPECT_EQ(tokens[i].mode, c.tokens[i].second) << i;
        }
    }
}

TEST(TextHelpersTest, TokeniseWords) {
    // Words come out in lowercase, with repeats kept and single characters dropped. Digits belong
    // to words but an underscore splits, so "x_y" leaves two single letters and thus nothing.
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"Door-Slam door X", {"door", "slam", "door"}},
        {"caf\xC3\xA9 BAR", {"caf", "bar"}},  // bytes above 127 end a word
        {"a1b2 7 x_y", {"a1b2"}},
        {"", {}},
        {"tail42", {"tail42"}},
    };
    for (const auto& c : cases) {
        // The list starts with an entry to show that the function appends to the caller's vector
        // instead of clearing it.
        std::vector<std::string> words = {"kept"};
        TokeniseWords(c.text, words);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(words, expected) << c.text;
    }
}

TEST(TextHelpersTest, SplitLowercaseWords) {
    std::vector<std::string> words;
    // Unlike TokeniseWords, the second "door" is left out. The same vector then goes into the next
    // call, so the check for repeats must cover words found earlier.
    SplitLowercaseWords("Door-Slam door X", words);
    EXPECT_EQ(words, (std::vector<std::string>{"door", "slam"}));

    // Words already in the list are not added again; new ones keep their order of appearance.
    SplitLowercaseWords("metal SLAM, wood; metal", words);
    EXPECT_EQ(words, (std::vector<std::string>{"door", "slam", "metal", "wood"}));
}

TEST(TextHelpersTest, SplitWords) {
    // Words are capitalised and joined with single spaces; repeats stay and single letters go. The
    // singular form follows spelling, not a dictionary: "goes" becomes "Goe", "boxes" loses two
    // letters but "axes" one, and "glass", "virus", "iris" and "gas" keep their s.
    const struct {
        const char* text;
        const char* singular;
        const char* plain;
    } cases[] = {
        {"DOORS slammed, glasses", "Door Slammed Glass", "Doors Slammed Glasses"},
        {"boxes wishes axes tables", "Box Wish Axe Table", "Boxes Wishes Axes Tables"},
        {"glass virus iris gas", "Glass Virus Iris Gas", "Glass Virus Iris Gas"},
        {"buzzes foxes goes", "Buzz Fox Goe", "Buzzes Foxes Goes"},
        {"door door x", "Door Door", "Door Door"},
        {"", "", ""},
        {"  --  ", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitWords(c.text, true), c.singular) << c.text;
        EXPECT_EQ(SplitWords(c.text, false), c.plain) << c.text;
    }
}

TEST(TextHelpersTest, BansAndPinsCompareWholePathsByteForByte) {
    auto project = std::make_unique<Project>();
    // Paths are compared as stored, without normalising: another case, a trailing space or an
    // added "./" makes a different file. Callers must pass the same spelling that was saved.
    project->bannedFiles = {"/s/Door.wav", "/s/slam.wav"};
    EXPECT_TRUE(ProjectIsBanned(*project, "/s/Door.wav"));
    EXPECT_FALSE(ProjectIsBanned(*project, "/s/door.wav"));
    EXPECT_FALSE(ProjectIsBanned(*project, "/s/Door.wav "));
    EXPECT_FALSE(ProjectIsBanned(*project, "/s/./slam.wav"));

    Event event;
    event.pinnedFiles = {"/s/a.wav"};
    EXPECT_TRUE(EventHasPin(event, "/s/a.wav"));
    EXPECT_FALSE(EventHasPin(event, "/s/A.wav"));
    // A pin does not match on a mere prefix either.
    EXPECT_FALSE(EventHasPin(event, "/s/a"));
}

TEST(TextHelpersTest, WorkAreaIsValid) {
    // An area counts when its start is not negative and lies strictly before its end: 0 to 0.5
    // passes, 2 to 2 does not. A NaN start must fail as well, which depends on how the comparisons
    // are written.
    const struct {
        float in, out;
        bool valid;
    } cases[] = {
        {2.0f, 2.0f, false}, {-1.0f, 5.0f, false}, {1.0f, -1.0f, false}, {3.0f, 1.0f, false},
        {0.0f, 0.5f, true},  {-1.0f, -1.0f, false}, {std::nanf(""), 4.0f, false},
    };
    for (const auto& c : cases) {
        AppState state;
        state.workAreaIn = c.in;
        state.workAreaOut = c.out;
        EXPECT_EQ(WorkAreaIsValid(state), c.valid) << c.in << " " << c.out;
    }
}

TEST(TextHelpersTest, RandomBytesFillsTheWholeBuffer) {
    // Larger than what one getrandom call promises to return whole.
    constexpr std::size_t kSize = 4096;
    // Opposite fill patterns make unwritten bytes visible, because a skipped stretch would keep
    // 0x00 in one buffer and 0xFF in the other.
    std::vector<unsigned char> zeros(kSize, 0x00);
    std::vector<unsigned char> ones(kSize, 0xFF);
    ASSERT_TRUE(RandomBytes(zeros.data(), kSize));
    ASSERT_TRUE(RandomBytes(ones.data(), kSize));
    EXPECT_NE(zeros, ones);
    // Each of the last 16 bytes equals its old value with chance 1/256: all of them only if the tail
    // was never written.
    auto tailUnchanged = [](const std::vector<unsigned char>& b, unsigned char old) {
        for (std::size_t i = kSize - 16; i < kSize; ++i) {
            if (b[i] != old) return false;
        }
        return true;
    };
    EXPECT_FALSE(tailUnchanged(zeros, 0x00));
    EXPECT_FALSE(tailUnchanged(ones, 0xFF));

    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_TRUE(RandomBytes(&a, sizeof(a)));
    ASSERT_TRUE(RandomBytes(&b, sizeof(b)));
    EXPECT_NE(a, b);
    // A request for zero bytes succeeds and must not need a buffer.
    EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(TextHelpersTest, RandomBytesFromFileNeedsTheWholeCount) {
    unsigned char buffer[64] = {};
    EXPECT_TRUE(RandomBytesFromFile("/dev/urandom", buffer, sizeof(buffer)));
    EXPECT_FALSE(RandomBytesFromFile("/nonexistent/random", buffer, sizeof(buffer)));

    // A file that ends early does not count as a source.
    char path[] = "/tmp/qv_short_random_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    // The file has 10 bytes and 64 are asked for, so a partial read must be reported as failure.
    // Asking for exactly 10 then succeeds, and the last byte shows that the read reached the end.
    EXPECT_FALSE(RandomBytesFromFile(path, buffer, sizeof(buffer)));
    unsigned char ten[10] = {};
    EXPECT_TRUE(RandomBytesFromFile(path, ten, sizeof(ten)));
    EXPECT_EQ(ten[9], '9');
    std::remove(path);
}

TEST(TextHelpersTest, WaitAndCloseThreadHandleJoinsAndClears) {
    std::atomic<bool> finished{false};
    ThreadHandleSlot slot;
    slot.handle = std::thread([&] {
        // The delay makes a missing join visible: a function that returned at once would find the
        // flag still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    slot.valid = true;
    WaitAndCloseThreadHandle(slot);
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(slot.valid);
    EXPECT_FALSE(slot.handle.joinable());

    WaitAndCloseThreadHandle(slot);  // an empty slot: nothing to do
    EXPECT_FALSE(slot.valid);

    // A started thread whose flag was never set is still joined (destroying it would end the process).
    std::atomic<bool> second{false};
    // The slot is used again after being cleared. The thread writes to a local variable by
    // reference, so it has to be joined before the test returns.
    slot.handle = std::thread([&] { second = true; });
    WaitAndCloseThreadHandle(slot);
    EXPECT_TRUE(second.load());
    EXPECT_FALSE(slot.handle.joinable());
}

}  // namespace
