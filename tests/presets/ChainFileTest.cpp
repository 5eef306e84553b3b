// The chain file: exact text of a chain of a Clip, a Bed and a Spot event, the step reader's defaults and
// tolerance, and saving into the Chains folder.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "model/Event.h"
#include "model/ProjectFile.h"
#include "presets/ChainFile.h"
#include "presets/RecipePreview.h"
#include "tests/presets/PresetFixtures.h"
#include "tests/support/CommandOutput.h"

namespace {

// The text of a curve of 256 equal values, as a save writes the curves of FlatEvent: no spaces,
// and a comma before each value but the first.
std::string FlatCurve() {
    std::string text = "[";
    for (int i = 0; i < 256; ++i) text += i == 0 ? "0.5" : ",0.5";
    return text + "]";
}

// One value for both curves keeps the expected text short to build. 0.5 is exact in binary, so it
// prints as "0.5" without rounding digits.
Event FlatEvent() {
    Event event;
    event.weight.fill(0.5f);
    event.intensity.fill(0.5f);
    return event;
}

// A Clip at 12.5 s, a Bed at 14 s and a Spot at 13 s, in that order.
std::vector<Event> ThreeEvents() {
    // Three copies of the flat event; fields not set below keep their defaults, such as the Spot's
    // shape, which is written as 0.
    std::vector<Event> events(3, FlatEvent());
    Event& clip = events[0];
    clip.time = 12.5f;
    clip.shape = 5;
    clip.duration = 2.0f;
    clip.alloy = true;
    clip.pinnedFile.Set("/snd/slam.wav");
    clip.clipSourceOffset = 0.5f;
    clip.clipSourceDuration = 2.0f;
    clip.clipFadeIn = 0.02f;
    // Set although a chain does not carry it: the expected text has no line for it, and reading
    // the chain back gives -1.
    clip.clipWeight = 0.8f;
    clip.libFilter.Set("Doors");
    Event& bed = events[1];
    bed.time = 14.0f;
    bed.shape = 6;
    bed.duration = 8.0f;
    // Two files but no ids, hashes or sizes, so the expected text shows those three lists as
    // present and empty.
    bed.pinnedFiles = {"/snd/rain.wav", "/snd/wind.wav"};
    bed.bedLayerLoop = {1, 1};
    Event& spot = events[2];
    spot.time = 13.0f;
    spot.syncOffset = 0.25f;
    spot.keywords.Set("hit");
    spot.duration = 1.5f;
    spot.weightCenter = 0.3f;
    spot.gain = 0.8f;
    spot.hero = true;
    // Neither this nor the pinned file below has a line in the expected text of the Spot step, so
    // writing either of them would break the exact comparison.
    spot.pitchVariation = 0.0005f;
    spot.pinnedFiles = {"/snd/x.wav"};
    return events;
}

// One line of a step: six spaces of indentation, and a comma unless it is the last member, since
// JSON allows none there.
std::string Member(const std::string& line, bool last = false) { return "      " + line + (last ? "\n" : ",\n"); }

// The members that all three steps share, in the order in which they are written. The values are
// passed as finished JSON text, not as numbers, so the expected text does not depend on the number
// formatting under test.
std::string Common(const char* shape, const char* duration, const char* spread, const char* center, const char* gain,
                   const char* hero, const char* alloy) {
    return Member(std::string("\"shape\": ") + shape) + Member("\"intensityMode\": 0") +
           Member(std::string("\"duration\": ") + duration) + Member(std::string("\"spread\": ") + spread) +
           Member(std::string("\"weightCenter\": ") + center) + Member("\"intensityScale\": 1") +
           Member("\"weightOffset\": 0") + Member("\"alloyMorph\": 1") + Member("\"reverbSend\": -1") +
           Member(std::string("\"gain\": ") + gain) + Member("\"fillLayers\": 0") + Member("\"groupOverride\": -1") +
           Member("\"stereo\": false") + Member(std::string("\"hero\": ") + hero) +
           Member(std::string("\"alloy\": ") + alloy);
}

// The two curves close each step, and "intensity" is its last member, so it goes without a comma.
std::string Curves() {
    return Member("\"weight\": " + FlatCurve()) + Member("\"intensity\": " + FlatCurve(), true);
}

}  // namespace

// Fixes the format down to spaces and order. A changed byte here means that the files users save
// change too, so the expected text should be altered only together with the format.
TEST(ChainFileText, AChainOfAClipABedAndASpotIsWrittenByteForByte) {
    const std::vector<Event> events = ThreeEvents();
    const std::string text = ChainFileText("Door hits", events, {0, 1, 2});
    // The times are offsets from the Clip at 12.5 s: the Bed at 14 s becomes 1.5 and the Spot at
    // 13 s becomes 0.5. Steps stay in the order of the index list and are not sorted by time. The
    // program's own text is asked for and not spelled out, so a new version number does not break
    // the test. The lists of the Bed are written out by hand because their bracket stands on a
    // line of its own. No line feed follows the last brace.
    const std::string expected =
        std::string("{\n  \"format\": \"QuorvaneChain\",\n  \"formatVersion\": 1,\n  \"createdBy\": \"") +
        ProjectSavedByText() + "\",\n  \"name\": \"Door hits\",\n  \"events\": [\n    {\n" +
        Member("\"relTime\": 0") + Member("\"syncOffset\": 0") + Member("\"keywords\": \"\"") +
        Common("5", "2", "0", "0", "1", "false", "true") + Member("\"pinnedFile\": \"/snd/slam.wav\"") +
        Member("\"clipSourceOffset\": 0.5") + Member("\"clipSourceDuration\": 2") + Member("\"clipFadeIn\": 0.02") +
        Member("\"clipFadeOut\": -1") + Member("\"libFilter\": \"Doors\"") + Curves() + "    },\n    {\n" +
        Member("\"relTime\": 1.5") + Member("\"syncOffset\": 0") + Member("\"keywords\": \"\"") +
        Common("6", "8", "0", "0", "1", "false", "false") +
        "      \"pinnedFiles\": \n      [\n        \"/snd/rain.wav\",\n        \"/snd/wind.wav\"\n      ],\n"
        "      \"pinnedFileIds\": \n      [\n      ],\n"
        "      \"pinnedFileHashes\": \n      [\n      ],\n"
        "      \"pinnedFileSizes\": \n      [\n      ],\n"
        "      \"bedLayerLoop\": \n      [\n        1,\n        1\n      ],\n" +
        Curves() + "    },\n    {\n" + Member("\"relTime\": 0.5") + Member("\"syncOffset\": 0.25") +
        Member("\"keywords\": \"hit\"") + Common("0", "1.5", "0", "0.3", "0.8", "true", "false") + Curves() +
        "    }\n  ]\n}";
    EXPECT_EQ(text, expected);
    // The comparison above would also pass if writer and expectation shared the same JSON mistake,
    // so the syntax is checked separately.
    EXPECT_TRUE(IsStrictJson(text));
}

// Writes the three events and reads them back, to show which values survive the trip and which are
// left out on purpose.
TEST(ChainFileText, StepsReadBackWithTheirTimesFlagsAndFiles) {
    const ChainPreset chain = ParseChainText(ChainFileText("Door hits", ThreeEvents(), {0, 1, 2}), "/c/x.qvchain");
    EXPECT_EQ(chain.name, "Door hits");
    ASSERT_EQ(chain.steps.size(), 3u);
    // Times such as 1.5 and 0.5 are exact in a float and can be compared with plain equality; 0.02
    // and 0.8 are not, so those lines below allow for rounding.
    EXPECT_EQ(chain.steps[0].relTime, 0.0f);
    EXPECT_EQ(chain.steps[1].relTime, 1.5f);
    EXPECT_EQ(chain.steps[2].relTime, 0.5f);
    EXPECT_EQ(chain.steps[0].preset.clipWeight, -1.0f) << "a chain carries no Clip weight";
    EXPECT_EQ(chain.steps[0].alloy, 1);
    EXPECT_EQ(chain.steps[0].preset.pinnedFile, "/snd/slam.wav");
    EXPECT_FLOAT_EQ(chain.steps[0].preset.clipFadeIn, 0.02f);
    EXPECT_EQ(chain.steps[1].preset.pinnedFiles.size(), 2u);
    EXPECT_EQ(chain.steps[1].preset.bedLayerLoop, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(chain.steps[2].hero, 1);
    EXPECT_FLOAT_EQ(chain.steps[2].preset.gain, 0.8f);
    EXPECT_FLOAT_EQ(chain.steps[2].syncOffset, 0.25f);
    EXPECT_EQ(chain.steps[2].preset.syncOffset, 0.0f) << "the step's own sync offset is kept apart";
    EXPECT_TRUE(chain.steps[2].preset.pinnedFiles.empty()) << "a Spot's pinned files are not written";
}

// A chain file cut short, or with more after its object, would give a chain missing the steps after the
// cut: it is refused as a whole, reported, and reads as an unnamed chain without steps.
TEST(ChainReader, ACutOrDamagedFileIsRefusedWhole) {
    const std::string path = "/c/hits.qvchain";
    const std::string whole = ChainFileText("Door hits", ThreeEvents(), {0, 1, 2});
    // The helper gets three pieces of the chain's text, the places where it should do its damage:
    // inside a string, a whole line, and a number.
    for (const DamagedPresetText& c :
         DamagedPresetTexts(whole, "\"keywords\": \"hi", "\"name\": \"Door hits\",\n", "\"relTime\": 1.5")) {
        SCOPED_TRACE(c.name);
        // Filled beforehand, so a successful read has to empty the text and cannot pass by leaving
        // it untouched.
        std::string refusal = "stale";
        testing::internal::CaptureStderr();
        const ChainPreset chain = ParseChainText(c.text, path, &refusal);
        const std::string err = testing::internal::GetCapturedStderr();
        // A text without a named damage is one that must still be read in full, with the name and
        // all three steps.
        if (c.damage == nullptr) {
            EXPECT_TRUE(refusal.empty()) << refusal;
            EXPECT_EQ(chain.name, "Door hits");
            EXPECT_EQ(chain.steps.size(), 3u);
            continue;
        }
        // The caller's text and the message on stderr must agree; stderr only adds the "[Presets]
        // " prefix.
        EXPECT_EQ(refusal, PresetRefusal(path, c.damage, "chain"));
        EXPECT_NE(err.find("[Presets] " + refusal), std::string::npos) << err;
        EXPECT_TRUE(chain.name.empty());
        EXPECT_TRUE(chain.steps.empty());
        // The path is kept even in a refused chain, so the result still tells which file it came
        // from.
        EXPECT_EQ(chain.path, path);
    }
}

// Reads hand-written chains with members missing, of the wrong type or out of range. Each row
// brings its own check as a function, so a failed ASSERT inside it leaves only that function and
// the remaining rows still run.
TEST(ChainReader, StepDefaultsAndTolerance) {
    const struct {
        const char* name;
        const char* text;
        std::function<void(const ChainPreset&)> check;
    } cases[] = {
        {"a bare step", R"({"name": "N", "events": [{"duration": 4}]})",
         [](const ChainPreset& c) {
             ASSERT_EQ(c.steps.size(), 1u);
             // A step without syncOffset gets 0.
             EXPECT_EQ(c.steps[0].syncOffset, 0.0f) << "not half the duration";
             EXPECT_FLOAT_EQ(c.steps[0].preset.alloyMorph, 0.35f);
             // A missing shape reads as 1, which is none of the kinds used by ThreeEvents (5, 6
             // and 0).
             EXPECT_EQ(c.steps[0].preset.shape, 1);
             EXPECT_EQ(c.steps[0].relTime, 0.0f);
         }},
        {"events as an object", R"({"name": "N", "events": {"relTime": 1}})",
         [](const ChainPreset& c) { EXPECT_TRUE(c.steps.empty()); EXPECT_EQ(c.name, "N"); }},
        {"an element that is no object", R"({"events": [3, {"relTime": 2}]})",
         [](const ChainPreset& c) {
             // The number 3 still makes a step, filled with defaults such as the duration of 2, so
             // the steps after it keep their positions.
             ASSERT_EQ(c.steps.size(), 2u);
             EXPECT_EQ(c.steps[0].preset.duration, 2.0f);
             EXPECT_EQ(c.steps[1].relTime, 2.0f);
         }},
        {"kind 9 reads as a Bed with its pins",
         R"({"events": [{"shape": 9, "pinnedFiles": ["/a.wav"], "bedLayerWeight": [0.5]}]})",
         [](const ChainPreset& c) {
             ASSERT_EQ(c.steps.size(), 1u);
             // Shape 9 is turned into 6, and because that is a Bed, its pinned files are read; in
             // the next row the same member on a Spot is ignored.
             EXPECT_EQ(c.steps[0].preset.shape, 6);
             EXPECT_EQ(c.steps[0].preset.pinnedFiles, std::vector<std::string>{"/a.wav"});
             // The layer weight given as 0.5 comes back as -1: like the clip weight, it is not
             // taken over from a chain, while the list keeps one entry for its one file.
             EXPECT_EQ(c.steps[0].preset.bedLayerWeight, std::vector<float>{-1.0f});
         }},
        {"pins of a Spot step are ignored", R"({"events": [{"shape": 0, "pinnedFiles": ["/a.wav"]}]})",
         [](const ChainPreset& c) { EXPECT_TRUE(c.steps[0].preset.pinnedFiles.empty()); }},
        {"clip weight is never read", R"({"events": [{"shape": 5, "pinnedFile": "/a.wav", "clipWeight": 0.8}]})",
         [](const ChainPreset& c) { EXPECT_EQ(c.steps[0].preset.clipWeight, -1.0f); }},
        {"not JSON", "][", [](const ChainPreset& c) { EXPECT_TRUE(c.name.empty()); EXPECT_TRUE(c.steps.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called without the third argument, so asking for the refusal text is optional.
        c.check(ParseChainText(c.text, "/c/case.qvchain"));
    }
    testing::internal::CaptureStderr();
    // The key here is "version", not the "formatVersion" that a save writes, and a 2 in it is
    // enough for the warning.
    ParseChainText(R"({"version": 2})", "/c/later.qvchain");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Chain '/c/later.qvchain' was saved by a newer version"),
              std::string::npos);
}

TEST(SaveChain, WritesTheListedEventsUnderTheStemAndRefusesAnotherNamesFile) {
    PresetHome home;
    const std::vector<Event> events = ThreeEvents();
    EXPECT_FALSE(SaveChain("Hits", events, {}).saved) << "an empty list writes nothing";
    // Neither character can be part of a file name here, so the stem falls back to "group". The
    // list {2, 0} puts the Spot before the Clip, and the comparison below shows that the file
    // keeps that order.
    const PresetSaveResult result = SaveChain("?!", events, {2, 0});
    ASSERT_TRUE(result.saved) << result.message;
    EXPECT_EQ(result.path, home.Chains() + "/group.qvchain");
    EXPECT_EQ(ReadText(result.path), ChainFileText("?!", events, {2, 0}));

    // "!" also ends up as "group", but the file there holds a chain named "?!". A save compares
    // the stored name and refuses, so that two names with the same stem cannot overwrite each
    // other.
    const PresetSaveResult clash = SaveChain("!", events, {0});
    EXPECT_FALSE(clash.saved);
    EXPECT_EQ(clash.message, "A chain named \"?!\" already uses that file name \xE2\x80\x94 choose another name");
    // Still two steps, so the refused save has not touched the file.
    EXPECT_EQ(LoadChain(result.path).steps.size(), 2u);
    EXPECT_TRUE(SaveChain("?!", events, {1}).saved) << "the same name replaces its file";
    EXPECT_EQ(LoadChain(result.path).steps.size(), 1u);
    // The toast text belongs to the shared app state; it is emptied so that later tests do not
    // find a message from these saves.
    GetAppState().toastText.clear();
}

// What a save writes is read by another program's JSON reader (Debian's python3 json module). One Python
// run for both files: its start-up is most of this test's time.
TEST(SavedPresetFiles, ParseWithPythonsJsonModule) {
    PresetHome home;
    EventPreset recipe;
    // A tab and quotes, which JSON must escape, and a letter of two UTF-8 bytes.
    recipe.name.Set("Tab\there \"quoted\" \xC3\xBC");
    recipe.shape = 6;
    recipe.pinnedFiles = {"/snd/a.wav"};
    // An id is given for the one file but no size. The Python output below expects ['0'], so the
    // saved size list is filled up to the number of files, with sizes as strings.
    recipe.pinnedFileIds = {"00000000000000e1"};
    recipe.bedLayerWeight = {0.25f};
    const PresetSaveResult saved = SaveRecipe(recipe);
    // Waits for the recipe's preview thread, so that it is not still at work when the temporary
    // home is removed.
    JoinRecipePreviewThread();
    ASSERT_TRUE(saved.saved) << saved.message;
    const PresetSaveResult chain = SaveChain("Door hits", ThreeEvents(), {0, 1, 2});
    ASSERT_TRUE(chain.saved) << chain.message;
    // -I and -S keep the user's Python settings and site packages out, and make the start shorter.
    // The script stands in single quotes for the shell, so it can use only double quotes itself.
    // 2>&1 brings a Python error into the compared text, where a failure then shows its cause.
    const std::string python = CommandOutput(
        "python3 -I -S -c 'import json,sys\n"
        "r=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
        "c=json.load(open(sys.argv[2],encoding=\"utf-8\"))\n"
        "print(ascii(r[\"name\"]), r[\"pinnedFileSizes\"], len(r[\"intensity\"]))\n"
        "print(c[\"format\"], [e[\"relTime\"] for e in c[\"events\"]])' '" +
        saved.path + "' '" + chain.path + "' 2>&1");
    // ascii() prints the tab as \t and the two-byte letter as \xfc, so the result does not depend
    // on the terminal's encoding. The 256 is the length of the intensity curve.
    EXPECT_EQ(python, "'Tab\\there \"quoted\" \\xfc' ['0'] 256\nQuorvaneChain [0, 1.5, 0.5]\n");
}
