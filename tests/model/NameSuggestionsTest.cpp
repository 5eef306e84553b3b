// Words of events and the unique names made from them.

#include "model/NameSuggestions.h"

#include <functional>

#include <gtest/gtest.h>

#include "library/UcsGuess.h"
#include "model/EditingFixtures.h"

using namespace editing_test;

namespace {

using Words = std::vector<std::string>;

class NameSuggestionsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetProject(p); }
    // A bed gives the words of its pinned file, so a path alone decides what the event contributes
    // and no layer is needed.
    int32_t AddBedWithFile(const std::string& path) {
        const int32_t index = AddEvent(p, 0.0f, kKindBed, 0.3f);
        p.events[static_cast<size_t>(index)].pinnedFiles = {path};
        return index;
    }
    Project p;
};

// Runs a function that writes a name into a character buffer and returns the result as a string.
// The buffer starts full of 'x', so the name ends only where fill itself writes the terminating
// zero; fill must always write one. The size counts that zero: 64 leaves room for 63 characters.
std::string BufferName(const std::function<void(char*, int32_t)>& fill, int32_t size = 64) {
    std::vector<char> buffer(static_cast<size_t>(size), 'x');
    fill(buffer.data(), size);
    return std::string(buffer.data());
}

}  // namespace

TEST_F(NameSuggestionsTest, FileStemsGiveWordsAndSharedOnesAreSeenTwice) {
    AddBedWithFile("/lib/door_slam_01.wav");
    AddBedWithFile("/lib/Door-Slam_02.aif");
    Words all;
    Words shared;
    SuggestNameFromEvents(p, {0, 1}, all, shared);
    // Stems are split at underscores and hyphens and put in lower case, and a repeated word is
    // kept once, in order of first appearance. "door" and "slam" come from both files and so are
    // shared; "01" and "02" occur once each.
    EXPECT_EQ(all, (Words{"door", "slam", "01", "02"}));
    EXPECT_EQ(shared, (Words{"door", "slam"}));
}

TEST_F(NameSuggestionsTest, KeywordsWinOverFilesAndExcludedWordsAreSkipped) {
    const int32_t index = AddBedWithFile("/lib/wood_creak.wav");
    // Spaces, commas and semicolons separate keywords. The plus is stripped from "metal", "-wood"
    // is left out as excluded, and the second "metal" is a repeat. As keywords supply words,
    // neither "wood" nor "creak" is taken from the file.
    p.events[0].keywords.Set("+metal, -wood;impact metal");
    EXPECT_EQ(EventNameWords(p, p.events[0], index), (Words{"metal", "impact"}));
}

TEST_F(NameSuggestionsTest, OtherEventsTakeTheirFirstFourUnmutedLayers) {
    AddSpot(p, 0.0f);
    AddSpot(p, 1.0f);
    // This layer belongs to event 1 and must be passed over. It also takes slot 0 of the results,
    // so the layers added below start at index 1: "muted" is results[2] and the nameless one is
    // results[3].
    p.results.push_back(MakeLayer(1, 0.0f, "other"));
    const char* names[] = {"glass", "muted", "", "bell", "chime", "gong"};
    for (const char* name : names) {
        p.results.push_back(MakeLayer(0, 0.0f, name));
    }
    p.results[2].muted = true;
    p.results[3].filepath = "/lib/from_path.wav";
    // The muted layer does not count towards the four. The nameless one does, and its file stem
    // gives two words, so four layers yield five words here. "gong" is the fifth unmuted layer and
    // is left out.
    EXPECT_EQ(EventNameWords(p, p.events[0], 0), (Words{"glass", "from", "path", "bell", "chime"}));
    EXPECT_TRUE(EventNameWords(p, p.events[0], -1).empty());  // without an index no layer is looked at
}

TEST_F(NameSuggestionsTest, HeroEventsAloneGiveTheWords) {
    AddSpot(p, 0.0f, "rain heavy");
    AddSpot(p, 1.0f, "thunder");
    AddSpot(p, 2.0f, "wind");
    p.events[1].hero = true;
    Words all;
    Words shared;
    // Index 7 has no event and must be skipped without being read. Of the others only event 1 is a
    // hero, so the words of "rain heavy" and "wind" are dropped.
    SuggestNameFromEvents(p, {0, 1, 2, 7}, all, shared);
    EXPECT_EQ(all, Words{"thunder"});
    EXPECT_EQ(shared, Words{"thunder"});  // one candidate: every word is shared
}

struct UniqueCase {
    std::vector<std::string> taken;
    std::string expected;
};

class MakeUniqueNameTest : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(MakeUniqueNameTest, FirstFreeNumber) {
    const UniqueCase& c = GetParam();
    EXPECT_EQ(MakeUniqueName("Door Slam", kGroupNameMaxLength, {c.taken.begin(), c.taken.end()}), c.expected);
}

// Builds an unbroken run of taken names. TakenUpTo(6) holds the bare name and the numbers 2 to 6,
// so 7 is the first one free.
std::vector<std::string> TakenUpTo(int last) {
    std::vector<std::string> taken = {"Door Slam"};
    for (int n = 2; n <= last; ++n) taken.push_back("Door Slam " + std::to_string(n));
    return taken;
}

// The bare name is preferred, even when a numbered one is taken, and numbering starts at 2. The
// search stops after 999: with all of those taken, the bare name comes back although it is not
// unique, so callers cannot rely on a new name in that case. Names are compared with case, so
// "door slam" does not block "Door Slam".
INSTANTIATE_TEST_SUITE_P(Cases, MakeUniqueNameTest,
                         ::testing::Values(UniqueCase{{}, "Door Slam"},
                                           UniqueCase{{"Door Slam 2"}, "Door Slam"},
                                           UniqueCase{{"Door Slam"}, "Door Slam 2"},
                                           UniqueCase{{"Door Slam", "Door Slam 2"}, "Door Slam 3"},
                                           UniqueCase{TakenUpTo(6), "Door Slam 7"},
                                           UniqueCase{TakenUpTo(998), "Door Slam 999"},
                                           UniqueCase{TakenUpTo(999), "Door Slam"},
                                           UniqueCase{{"door slam"}, "Door Slam"}));

// A base longer than the field: the stored name with its number must still differ from the taken one.
TEST(MakeUniqueNameLongTest, NumberFitsAndIsTestedAsStored) {
    const std::string base = "Ambience " + std::string(60, 'w');  // 69 characters
    const std::string first = MakeUniqueName(base, 63, {});
    EXPECT_EQ(first, base.substr(0, 63));
    const std::string second = MakeUniqueName(base, 63, {first});
    // " 2" needs two characters, so the base is cut to 61 to stay within 63. Appending the number
    // first and cutting afterwards would give the taken name again.
    EXPECT_EQ(second, base.substr(0, 61) + " 2");
    const std::string third = MakeUniqueName(base, 63, {first, second});
    EXPECT_EQ(third, base.substr(0, 61) + " 3");
    std::set<std::string> taken = {first};
    // Each new name joins the set that the next call must avoid. One name at the start and 98 from
    // the loop make the 99 expected below.
    for (int n = 2; n <= 99; ++n) taken.insert(MakeUniqueName(base, 63, taken));
    const std::string hundredth = MakeUniqueName(base, 63, taken);
    // " 100" needs four characters, so the base shrinks to 59. The cut depends on the width of the
    // number being tried.
    EXPECT_EQ(hundredth, base.substr(0, 59) + " 100");
    EXPECT_EQ(taken.size(), 99u);  // every name was new
    // A cut never splits a character: "é" is two bytes at the cut.
    const std::string accented = std::string(61, 'a') + "\xC3\xA9" + "b";
    // The 61 letters and the two bytes make 63, one over the limit of 62, so the whole character
    // goes and the name is a byte shorter than allowed.
    EXPECT_EQ(MakeUniqueName(accented, 62, {}), std::string(61, 'a'));
}

TEST_F(NameSuggestionsTest, GroupNameComesFromTheSoundsAndIsMadeUnique) {
    AddBedWithFile("/lib/door_slam_01.wav");
    AddBedWithFile("/lib/door_slam_02.wav");
    // The expected base comes from the same word-to-name function, so this test does not depend on
    // how words are arranged or capitalised.
    const std::string base = SuggestNameFromFiles({"door", "slam", "01", "02"}, {"door", "slam"});
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(MakeUniqueGroupName(p, {0, 1}, {}), base);
    EXPECT_EQ(MakeUniqueGroupName(p, {0, 1}, {base, base + " 2"}), base + " 3");
    AddSpot(p, 3.0f);  // no words at all
    // An event without words falls back to "Group", and the fallback is numbered like any other
    // base.
    EXPECT_EQ(MakeUniqueGroupName(p, {2}, {"Group"}), "Group 2");
}

TEST_F(NameSuggestionsTest, RecipeNameAvoidsSavedRecipesExactly) {
    AddSpot(p, 0.0f, "door");
    const std::string base = SuggestNameFromFiles({"door"}, {"door"});
    ASSERT_FALSE(base.empty());
    const Event& e = p.events[0];
    EXPECT_EQ(BufferName([&](char* b, int32_t n) { SuggestEventName(p, e, b, n, 0, {}); }), base);
    EXPECT_EQ(BufferName([&](char* b, int32_t n) { SuggestEventName(p, e, b, n, 0, {base}); }), base + " 2");
    // Only an exact match blocks a name: a saved recipe that differs in case leaves the base free.
    EXPECT_EQ(BufferName([&](char* b, int32_t n) { SuggestEventName(p, e, b, n, 0, {ToLower(base)}); }), base);
    // A small buffer: a recipe holds the cut name already, so the number must fit beside a shorter base.
    ASSERT_GE(base.size(), 3u);
    // A buffer of 4 holds three characters and the zero. If the base were "Door", it would be
    // stored as "Doo", which is taken; " 2" then leaves room for one letter, giving "D 2".
    // Comparing the uncut base would miss the clash.
    const std::string cut =
        BufferName([&](char* b, int32_t n) { SuggestEventName(p, e, b, n, 0, {base.substr(0, 3)}); }, 4);
    EXPECT_EQ(cut, base.substr(0, 1) + " 2");
}

TEST_F(NameSuggestionsTest, EventWithoutWordsIsNamedAfterItsShapeOrKind) {
    AddSpot(p, 0.0f);
    AddSpot(p, 1.0f);
    UserShape swell;
    swell.name.Set("Swell");
    p.userShapes.push_back(swell);
    // The index selects the one shape added above, so event 1 takes its name, while event 0 has no
    // shape and falls back to its kind.
    p.events[1].userShapeIdx = 0;
    EXPECT_EQ(BufferName([&](char* b, int32_t n) { SuggestEventName(p, p.events[0], b, n, 0, {"Spot"}); }), "Spot 2");
    EXPECT_EQ(BufferName([&](char* b, int32_t n) { SuggestEventName(p, p.events[1], b, n, 1, {}); }), "Swell");
    EXPECT_EQ(BufferName([&](char* b, int32_t n) { SuggestBounceName(p, {1, 0}, b, n, {}); }), "Spot");
    // With no events the name is empty but still terminated: the zero has to be written over the
    // first 'x'.
    EXPECT_EQ(BufferName([&](char* b, int32_t n) { SuggestBounceName(p, {}, b, n, {}); }), "");
}
