// The recipe file: exact text of written files, the reader's defaults, clamps and legacy keys, and saving
// into the Recipes folder (stems, name clashes, failures, no documents folder).

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "model/Event.h"
#include "model/ProjectFile.h"
#include "presets/ChainFile.h"
#include "presets/PresetLists.h"
#include "presets/RecipeFile.h"
#include "presets/RecipePreview.h"
#include "tests/presets/PresetFixtures.h"

namespace {

// Checks recipes on their way to text, back from text and onto disk. The helpers build expected
// JSON by hand, independently of RecipeFileText, so a change in member order, spacing or number
// format fails the byte comparison. The reader tests feed ParseRecipeText short, damaged or older
// texts and check defaults, clamps and refusals. The saving tests work inside a PresetHome, and
// they share the app state, the identity cache and the preview thread, so they join that thread
// and clear the toast text where it matters.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// "[p0,p1,...,p255]" with each point printed by the C library's "%.4g".
std::string CurveText(const std::function<float(int)>& point) {
    std::string text = "[";
    for (int i = 0; i < 256; ++i) {
        char number[32];
        // Four significant digits, trailing zeros dropped: 1/255 prints as 0.003922 and 0.5 as
        // 0.5.
        std::snprintf(number, sizeof(number), "%.4g", static_cast<double>(point(i)));
        if (i > 0) text += ',';
        text += number;
    }
    return text + "]";
}

// The text of an untouched curve, since a new recipe holds 0.5 at each of its 256 points.
std::string FlatCurve() { return CurveText([](int) { return 0.5f; }); }

// The text stops inside the object, after a comma, so a body with at least one member and the
// closing brace must follow.
std::string Header(const char* format) {
    return std::string("{\n  \"format\": \"") + format + "\",\n  \"formatVersion\": 1,\n  \"createdBy\": " +
           Quoted(ProjectSavedByText()) + ",\n";
}

// Rises from 0 at point 0 to 1 at point 255, so a shifted, reversed or cut curve cannot match by
// chance.
float Ramp(int i) { return static_cast<float>(i) / 255.0f; }

// Gives almost every member a value other than its default, so one that is dropped or swapped
// shows up. The name mixes a quote, a backslash, a tab, the control byte 1 and a two-byte UTF-8
// letter to exercise the escaping. The intensity curve keeps its flat default beside the ramped
// weight curve, which tells the two apart in the output.
EventPreset FullClipRecipe() {
    EventPreset preset;
    preset.name.Set("Slam \"A\"\\\t\x01 T\xC3\xBCr");
    preset.keywords.Set("door, slam");
    preset.shape = 5;
    preset.intensityMode = 1;
    preset.duration = 1.25f;
    preset.syncOffset = 0.1f;
    preset.spread = 0.2f;
    preset.weightCenter = 0.7f;
    preset.intensityScale = 1.5f;
    preset.weightOffset = -0.1f;
    preset.alloyMorph = 0.35f;
    preset.pitchVariation = 0.25f;
    preset.reverbSend = 0.4f;
    preset.fillLayers = 3;
    preset.groupOverride = 2;
    preset.stereo = 1;
    preset.pinnedFile.Set("/snd/slam.wav");
    preset.pinnedFileId = "0123456789abcdef";
    preset.clipSourceOffset = 0.5f;
    preset.clipSourceDuration = 1.25f;
    preset.clipFadeIn = 0.01f;
    // Minus one is written out like any other value once the Clip has a file.
    preset.clipFadeOut = -1.0f;
    preset.clipPitchRate = 1.5f;
    preset.clipReverse = 1;
    preset.clipWeight = 0.8f;
    preset.libFilter.Set("Foley, Doors");
    for (int i = 0; i < 256; ++i) preset.weight[static_cast<size_t>(i)] = Ramp(i);
    return preset;
}

EventPreset BedRecipe() {
    // One id the cache knows (with hash and size), one it does not.
    RegisterFileRef(GetFileIdentityCache(), FileRef{"00000000000000aa", "/snd/rain.wav", 0x1234, 1024});
    // The recipe itself holds no hashes or sizes; the writer has to look them up in the cache by
    // id, which is why the entry is registered before the text is made.
    EventPreset preset;
    preset.name.Set("Rain bed");
    preset.shape = 6;
    preset.pinnedFiles = {"/snd/rain.wav", "/snd/wind.wav"};
    preset.pinnedFileIds = {"00000000000000aa", "7fffffffffff0001"};
    preset.bedLayerLoop = {1, 0};
    preset.bedLayerWeight = {0.5f, 0.25f};
    return preset;
}

// The members of an untouched recipe named "Door", in the order they are written. It has no
// pitchVariation, because a value at its default of 0 is left out, and no Clip members or pin
// lists, because there is no file.
std::string DefaultBody(int kind, bool curves) {
    std::string text = "  \"name\": \"Door\",\n  \"keywords\": \"\",\n  \"shape\": " + std::to_string(kind) +
                       ",\n  \"intensityMode\": 0,\n  \"duration\": 2,\n  \"syncOffset\": 0,\n  \"spread\": 0.3,\n"
                       "  \"weightCenter\": 0.5,\n  \"intensityScale\": 1,\n  \"weightOffset\": 0,\n"
                       "  \"alloyMorph\": 1,\n  \"reverbSend\": -1,\n  \"fillLayers\": 0,\n  \"groupOverride\": -1,\n"
                       "  \"stereo\": false";
    // Without the curves the text ends after "stereo" with the object still open, so a caller has
    // to add the rest.
    if (curves) text += ",\n  \"weight\": " + FlatCurve() + ",\n  \"intensity\": " + FlatCurve() + "\n}";
    return text;
}

}  // namespace

TEST(RecipeFileText, ADefaultRecipeOfEachKindIsWrittenByteForByte) {
    // Covers the whole range of kinds, including Clip (5) and Bed (6), which without files must
    // produce the same members as the others.
    for (int kind = 0; kind <= 6; ++kind) {
        SCOPED_TRACE(kind);
        EventPreset preset;
        preset.name.Set("Door");
        preset.shape = kind;
        const std::string text = RecipeFileText(preset);
        EXPECT_EQ(text, Header("QuorvaneRecipe") + DefaultBody(kind, true));
        // Matching the expected text does not prove that it is JSON, since a mistake could sit in
        // both, so the syntax is checked separately.
        EXPECT_TRUE(IsStrictJson(text));
    }
}

TEST(RecipeFileText, AClipRecipeWithItsFileIsWrittenByteForByte) {
    const std::string text = RecipeFileText(FullClipRecipe());
    const std::string expected =
        Header("QuorvaneRecipe") +
        "  \"name\": \"Slam \\\"A\\\"\\\\\\t\\u0001 T\xC3\xBCr\",\n"
        "  \"keywords\": \"door, slam\",\n  \"shape\": 5,\n  \"intensityMode\": 1,\n  \"duration\": 1.25,\n"
        "  \"syncOffset\": 0.1,\n  \"spread\": 0.2,\n  \"weightCenter\": 0.7,\n  \"intensityScale\": 1.5,\n"
        "  \"weightOffset\": -0.1,\n  \"alloyMorph\": 0.35,\n  \"pitchVariation\": 0.25,\n  \"reverbSend\": 0.4,\n"
        "  \"fillLayers\": 3,\n  \"groupOverride\": 2,\n  \"stereo\": true,\n  \"pinnedFile\": \"/snd/slam.wav\",\n"
        "  \"pinnedFileId\": \"0123456789abcdef\",\n  \"clipSourceOffset\": 0.5,\n  \"clipSourceDuration\": 1.25,\n"
        "  \"clipFadeIn\": 0.01,\n  \"clipFadeOut\": -1,\n  \"clipPitchRate\": 1.5,\n  \"clipReverse\": true,\n"
        "  \"clipWeight\": 0.8,\n  \"libFilter\": \"Foley, Doors\",\n"
        "  \"weight\": " + CurveText(Ramp) + ",\n  \"intensity\": " + FlatCurve() + "\n}";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(IsStrictJson(text));
}

TEST(RecipeFileText, ABedRecipeWritesItsListsWithTheCachedIdentities) {
    const std::string text = RecipeFileText(BedRecipe());
    // The known id brings its hash, 0x1234 padded to 16 hex digits, and its size as the string
    // "1024". The unknown id still gets entries, all zeros and "0", so that the lists stay
    // parallel: entry i of each belongs to file i.
    const std::string expected =
        Header("QuorvaneRecipe") +
        "  \"name\": \"Rain bed\",\n  \"keywords\": \"\",\n  \"shape\": 6,\n  \"intensityMode\": 0,\n"
        "  \"duration\": 2,\n  \"syncOffset\": 0,\n  \"spread\": 0.3,\n  \"weightCenter\": 0.5,\n"
        "  \"intensityScale\": 1,\n  \"weightOffset\": 0,\n  \"alloyMorph\": 1,\n  \"reverbSend\": -1,\n"
        "  \"fillLayers\": 0,\n  \"groupOverride\": -1,\n  \"stereo\": false,\n"
        "  \"pinnedFiles\": \n  [\n    \"/snd/rain.wav\",\n    \"/snd/wind.wav\"\n  ],\n"
        "  \"pinnedFileIds\": \n  [\n    \"00000000000000aa\",\n    \"7fffffffffff0001\"\n  ],\n"
        "  \"pinnedFileHashes\": \n  [\n    \"0000000000001234\",\n    \"0000000000000000\"\n  ],\n"
        "  \"pinnedFileSizes\": \n  [\n    \"1024\",\n    \"0\"\n  ],\n"
        "  \"bedLayerLoop\": \n  [\n    1,\n    0\n  ],\n"
        "  \"bedLayerWeight\": \n  [\n    0.5,\n    0.25\n  ],\n"
        "  \"weight\": " + FlatCurve() + ",\n  \"intensity\": " + FlatCurve() + "\n}";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(IsStrictJson(text));
}

TEST(RecipeFileText, NonFiniteNumbersAreWrittenAsZeroAndTheFileStaysJson) {
    EventPreset preset;
    // JSON has no spelling for NaN or infinity, so a single such number written as it is would
    // make the whole file unreadable.
    preset.duration = std::nanf("");
    preset.spread = INFINITY;
    preset.weight[3] = -INFINITY;
    preset.pinnedFiles = {"/snd/a.wav"};
    preset.bedLayerWeight = {std::nanf("")};
    const std::string text = RecipeFileText(preset);
    EXPECT_TRUE(IsStrictJson(text));
    EXPECT_NE(text.find("\"duration\": 0,"), std::string::npos);
    EXPECT_NE(text.find("\"spread\": 0,"), std::string::npos);
    // The zero is at index 3, where the infinity was set, and its neighbours keep their 0.5.
    EXPECT_NE(text.find("[0.5,0.5,0.5,0,0.5,"), std::string::npos);
    // These searches run over the whole text, so a member name or path containing "nan" or "inf"
    // would also fail them.
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
}

TEST(RecipeFileText, SmallDeviationsAreLeftOutAndReadBackAsTheirDefaults) {
    EventPreset preset = FullClipRecipe();
    // Both values are 0.0005 away from their defaults, 0 and 1, which is close enough to be left
    // out.
    preset.pitchVariation = 0.0005f;
    preset.clipPitchRate = 1.0005f;
    const std::string text = RecipeFileText(preset);
    EXPECT_EQ(text.find("pitchVariation"), std::string::npos);
    EXPECT_EQ(text.find("clipPitchRate"), std::string::npos);
    const EventPreset back = ParseRecipeText(text, "/r/x.qvrecipe");
    // Exact comparison is right here: the value comes from the reader's default, not from parsed
    // digits.
    EXPECT_EQ(back.pitchVariation, 0.0f);
    EXPECT_EQ(back.clipPitchRate, 1.0f);
}

TEST(RecipeFileText, AFullRecipeReadsBackFieldByField) {
    const EventPreset written = FullClipRecipe();
    const EventPreset back = ParseRecipeText(RecipeFileText(written), "/r/x.qvrecipe");
    EXPECT_EQ(back.name, written.name);
    EXPECT_EQ(back.keywords, written.keywords);
    EXPECT_EQ(back.shape, 5);
    EXPECT_EQ(back.intensityMode, 1);
    // Values that pass through decimal text are compared with a few units of rounding allowed,
    // while whole numbers and strings must match exactly.
    EXPECT_FLOAT_EQ(back.syncOffset, 0.1f);
    EXPECT_FLOAT_EQ(back.weightOffset, -0.1f);
    EXPECT_FLOAT_EQ(back.alloyMorph, 0.35f);
    EXPECT_EQ(back.fillLayers, 3);
    EXPECT_EQ(back.groupOverride, 2);
    EXPECT_EQ(back.stereo, 1);
    EXPECT_EQ(back.pinnedFile, written.pinnedFile);
    EXPECT_EQ(back.pinnedFileId, "0123456789abcdef");
    EXPECT_FLOAT_EQ(back.clipSourceOffset, 0.5f);
    EXPECT_FLOAT_EQ(back.clipFadeIn, 0.01f);
    EXPECT_FLOAT_EQ(back.clipPitchRate, 1.5f);
    EXPECT_EQ(back.clipReverse, 1);
    EXPECT_FLOAT_EQ(back.clipWeight, 0.8f);
    EXPECT_EQ(back.libFilter, written.libFilter);
    // Four digits limit the accuracy: 128/255 is 0.50196, written as 0.502, an error of about
    // 0.00004 that the tolerance of 0.0001 covers.
    EXPECT_NEAR(back.weight[128], Ramp(128), 1e-4f);
    // The path is not stored in the text; it is the argument given to the parser.
    EXPECT_EQ(back.path, "/r/x.qvrecipe");
}

// [SECTION] The reader's defaults, clamps and tolerance.

struct ReaderCase {
    const char* name;
    const char* text;
    // Receives the recipe parsed from text and makes the case's own checks on it.
    std::function<void(const EventPreset&)> check;
};

TEST(RecipeReader, DefaultsClampsAndTolerance) {
    // Each row is independent: a text, and the checks on what the reader makes of it. New reader
    // rules can be covered by adding a row.
    const ReaderCase cases[] = {
        {"empty object", "{}",
         [](const EventPreset& p) {
             EXPECT_EQ(p.shape, 1);
             EXPECT_EQ(p.duration, 2.0f);
             // The missing sync offset is half the duration, here 2 / 2 = 1; the next case reads a
             // duration of 5 and so gets 2.5.
             EXPECT_EQ(p.syncOffset, 1.0f);
             EXPECT_FLOAT_EQ(p.alloyMorph, 0.35f);
             EXPECT_TRUE(p.name.empty());
             // A fatal check inside a lambda leaves only that lambda, so a wrong curve stops after
             // one report instead of 256 and the remaining cases still run.
             for (const float v : p.weight) ASSERT_EQ(v, 0.5f);
             for (const float v : p.intensity) ASSERT_EQ(v, 0.5f);
         }},
        {"sync offset follows the duration read", R"({"duration": 5})",
         [](const EventPreset& p) { EXPECT_EQ(p.syncOffset, 2.5f); }},
        {"ten weight points", R"({"weight": [0,0.1,0.2,0.3,0.4,0.6,0.7,0.8,0.9,1]})",
         [](const EventPreset& p) {
             EXPECT_FLOAT_EQ(p.weight[1], 0.1f);
             EXPECT_FLOAT_EQ(p.weight[9], 1.0f);
             // A short list is not stretched over the curve: points 10 to 255 keep 0.5.
             for (int i = 10; i < 256; ++i) ASSERT_EQ(p.weight[static_cast<size_t>(i)], 0.5f) << i;
         }},
        {"a weight point that is no number", R"({"weight": [0.1, "x", 0.3]})",
         [](const EventPreset& p) { EXPECT_EQ(p.weight[1], 0.5f); EXPECT_FLOAT_EQ(p.weight[2], 0.3f); }},
        {"clamps", R"({"shape": 9, "intensityMode": -4, "fillLayers": 99, "pitchVariation": 3})",
         [](const EventPreset& p) {
             // Values outside the range go to its nearer end: kind 9 to 6, mode -4 to 0, 99 layers
             // to 24 and a variation of 3 to 1.
             EXPECT_EQ(p.shape, 6);
             EXPECT_EQ(p.intensityMode, 0);
             EXPECT_EQ(p.fillLayers, 24);
             EXPECT_EQ(p.pitchVariation, 1.0f);
         }},
        {"negative kind, truncated numbers", R"({"shape": -3, "fillLayers": 2.9, "intensityMode": 1.7})",
         [](const EventPreset& p) { EXPECT_EQ(p.shape, 0); EXPECT_EQ(p.fillLayers, 2); EXPECT_EQ(p.intensityMode, 1); }},
        {"wrong types keep defaults", R"({"name": 5, "duration": "3", "stereo": 1, "gain": 0.5})",
         [](const EventPreset& p) {
             // A member of the wrong type is skipped without spoiling the others: the string "3"
             // is not taken as a duration nor the number 1 as true, yet the valid gain after them
             // is read.
             EXPECT_TRUE(p.name.empty());
             EXPECT_EQ(p.duration, 2.0f);
             EXPECT_EQ(p.stereo, 0);
             EXPECT_EQ(p.gain, 0.5f);
         }},
        {"bed weights", R"({"shape": 6, "pinnedFiles": ["/a.wav", "/b.wav", "/c.wav", "/d.wav"],
                            "bedLayerWeight": [0.5, 1.7, -0.2, "x"], "bedLayerLoop": [2, 0, true]})",
         [](const EventPreset& p) {
             ASSERT_EQ(p.bedLayerWeight.size(), 4u);
             // A weight of exactly 0.5 reads as -1, the same as the negative entry and the string,
             // while 1.7 is clamped to 1.
             EXPECT_EQ(p.bedLayerWeight[0], -1.0f);
             EXPECT_EQ(p.bedLayerWeight[1], 1.0f);
             EXPECT_EQ(p.bedLayerWeight[2], -1.0f);
             EXPECT_EQ(p.bedLayerWeight[3], -1.0f);
             // A number other than 0 means looping, so 2 becomes 1. The value true is not a number
             // and gives 0, and the list stays at three entries although there are four files.
             EXPECT_EQ(p.bedLayerLoop, (std::vector<uint8_t>{1, 0, 0}));
             EXPECT_EQ(p.pinnedFileIds.size(), 4u) << "ids padded to the files";
         }},
        {"pinned entries that are no file", R"({"pinnedFiles": ["", 3, "/a.wav"], "bedLayerWeight": [0.3, 0.2, 0.1]})",
         [](const EventPreset& p) {
             // The empty string and the number are dropped, leaving one file, and the weight list
             // is cut to match it.
             EXPECT_EQ(p.pinnedFiles, std::vector<std::string>{"/a.wav"});
             EXPECT_EQ(p.bedLayerWeight.size(), 1u);
         }},
        {"Clip members of another kind are not read", R"({"shape": 0, "pinnedFile": "/a.wav", "clipFadeIn": 0.2})",
         [](const EventPreset& p) { EXPECT_TRUE(p.pinnedFile.empty()); EXPECT_EQ(p.clipFadeIn, -1.0f); }},
        {"legacy Clip keys", R"({"shape": 5, "pinnedFileId": "00000000000000c1", "pinnedFile": "/gone/a.wav",
                                 "placeSourceOffset": 1.5, "placeSourceDuration": 2, "placeFadeIn": 0.1,
                                 "placeFadeOut": 0.2, "clipFadeOut": 0.3})",
         [](const EventPreset& p) {
             // The older "place" names are read into the Clip fields when the newer name is
             // absent. Where both are present, as for the fade-out, 0.3 under the new name beats
             // 0.2 under the old one.
             EXPECT_EQ(p.clipSourceOffset, 1.5f);
             EXPECT_EQ(p.clipSourceDuration, 2.0f);
             EXPECT_FLOAT_EQ(p.clipFadeIn, 0.1f);
             EXPECT_FLOAT_EQ(p.clipFadeOut, 0.3f) << "the new key wins";
         }},
        {"a Clip's unreadable file keeps an empty id", R"({"shape": 5, "pinnedFile": "/nowhere/a.wav"})",
         [](const EventPreset& p) { EXPECT_TRUE(p.pinnedFileId.empty()); }},
        {"not JSON at all", "this is no recipe",
         [](const EventPreset& p) { EXPECT_TRUE(p.name.empty()); EXPECT_EQ(p.shape, 1); }},
    };
    for (const ReaderCase& c : cases) {
        // Adds the case's name to each failure, which the shared loop would otherwise leave
        // unclear.
        SCOPED_TRACE(c.name);
        c.check(ParseRecipeText(c.text, "/r/case.qvrecipe"));
    }
}

TEST(RecipeReader, ANewerVersionWarnsAndLoads) {
    // The first text has just the older "version" key; in the second "formatVersion" is 3 while
    // "version" is 1. Both must warn and still give the recipe.
    for (const char* text : {R"({"version": 2, "name": "Later"})", R"({"formatVersion": 3, "version": 1, "name": "Later"})"}) {
        // GoogleTest allows one stderr capture at a time, so each capture has to be collected
        // before the next one starts.
        testing::internal::CaptureStderr();
        const EventPreset preset = ParseRecipeText(text, "/r/later.qvrecipe");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Recipe '/r/later.qvrecipe' was saved by a newer version"), std::string::npos) << err;
        EXPECT_EQ(preset.name, "Later");
    }
    testing::internal::CaptureStderr();
    // When both keys are present "formatVersion" decides, so a "version" of 7 beside a
    // "formatVersion" of 1 gives no warning.
    ParseRecipeText(R"({"formatVersion": 1, "version": 7})", "/r/now.qvrecipe");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("newer version"), std::string::npos);
}

// A recipe file cut short, or with more after its object, would give a recipe missing what came after
// the cut: it is refused as a whole, reported, and reads as a recipe with nothing but its path.
TEST(RecipeReader, ACutOrDamagedFileIsRefusedWhole) {
    const std::string path = "/r/slam.qvrecipe";
    const std::string whole = RecipeFileText(FullClipRecipe());
    // Establishes that the undamaged text loads, so a refusal below is due to the damage and not
    // to the recipe.
    ASSERT_EQ(ParseRecipeText(whole, path).name.view(), FullClipRecipe().name.view());
    // The three fragments are copied from the text FullClipRecipe produces, the last with 1/255
    // and 2/255 as the ramp's second and third points. Changing those members of the recipe, or
    // how numbers are printed, means changing the fragments too.
    for (const DamagedPresetText& c : DamagedPresetTexts(whole, "\"keywords\": \"door", "\"stereo\": true,\n",
                                                         "\"weight\": [0,0.003922,0.007843")) {
        SCOPED_TRACE(c.name);
        // Starting with a non-empty text shows that a successful read clears the refusal rather
        // than leaving the caller's old one.
        std::string refusal = "stale";
        testing::internal::CaptureStderr();
        const EventPreset preset = ParseRecipeText(c.text, path, &refusal);
        const std::string err = testing::internal::GetCapturedStderr();
        // A variant without damage must load as usual, with nothing reported through the refusal.
        if (c.damage == nullptr) {
            EXPECT_TRUE(refusal.empty()) << refusal;
            EXPECT_EQ(preset.name.view(), FullClipRecipe().name.view());
            EXPECT_EQ(preset.stereo, 1);
            continue;
        }
        // The caller's string and the log line carry the same wording; the log adds just its
        // "[Presets] " prefix.
        EXPECT_EQ(refusal, PresetRefusal(path, c.damage, "recipe"));
        EXPECT_NE(err.find("[Presets] " + refusal), std::string::npos) << err;
        // Nothing of the file: the defaults of an unreadable recipe, with its path.
        EXPECT_TRUE(preset.name.empty());
        EXPECT_TRUE(preset.keywords.empty());
        EXPECT_EQ(preset.shape, 1);
        EXPECT_EQ(preset.stereo, 0);
        EXPECT_TRUE(preset.pinnedFile.empty());
        EXPECT_EQ(preset.path, path);
    }
}

TEST(RecipeReader, PinnedIdentitiesAreRegisteredWithTheirHashAndSize) {
    // The lists are uneven on purpose: three files and ids, but two hashes and two sizes, with one
    // bad entry in each of the last three lists.
    const EventPreset preset = ParseRecipeText(
        R"({"pinnedFiles": ["/lib/a.wav", "/lib/b.wav", "/lib/c.wav"],
            "pinnedFileIds": ["00000000000000b1", "00000000000000b2", 7],
            "pinnedFileHashes": ["00000000000000ff", "zz"],
            "pinnedFileSizes": [1024, "2048"]})",
        "/r/x.qvrecipe");
    ASSERT_EQ(preset.pinnedFileIds.size(), 3u);
    EXPECT_TRUE(preset.pinnedFileIds[2].empty()) << "a non-string id is empty, and an unreadable file gets none";
    FileRef first;
    ASSERT_TRUE(LookupFileRef(GetFileIdentityCache(), "00000000000000b1", &first));
    // Hashes are read as hexadecimal, so "ff" at the end is 255; "zz" in the second entry has no
    // hex digits and gives 0.
    EXPECT_EQ(first.contentHash, 0xffu);
    EXPECT_EQ(first.sizeBytes, 0u) << "a size written as a number is not used";
    FileRef second;
    ASSERT_TRUE(LookupFileRef(GetFileIdentityCache(), "00000000000000b2", &second));
    EXPECT_EQ(second.contentHash, 0u);
    // One bad value does not discard the rest of an entry: the hash was unreadable, but the size
    // is still registered.
    EXPECT_EQ(second.sizeBytes, 2048u);
}

TEST(RecipeReader, PinsWithoutIdsAreIdentifiedFromTheirContent) {
    TempDir dir;
    const std::string file = dir.Write("hit.wav", std::string(5000, 'h'));
    // The path is put between quotes without escaping, so this relies on a temporary path that has
    // no quote or backslash in it.
    const EventPreset preset = ParseRecipeText("{\"pinnedFiles\": [\"" + file + "\"]}", "/r/x.qvrecipe");
    ASSERT_EQ(preset.pinnedFileIds.size(), 1u);
    EXPECT_EQ(preset.pinnedFileIds[0], IdentifyFile(GetFileIdentityCache(), file).id);
    // An id made from content has the same 16 characters as the ids written out in the other
    // tests.
    EXPECT_EQ(preset.pinnedFileIds[0].size(), 16u);
}

TEST(RecipeReader, AFileThatCannotBeOpenedGivesDefaultsWithItsPath) {
    TempDir dir;
    // Two ways to fail: a file that does not exist, and a path that is a folder. Either way the
    // text reader's defaults are not applied, which is why alloyMorph is 1 here but 0.35 for an
    // empty object.
    for (const std::string& path : {dir / "missing.qvrecipe", dir.path()}) {
        const EventPreset preset = LoadRecipe(path);
        EXPECT_EQ(preset.path, path);
        EXPECT_TRUE(preset.name.empty());
        EXPECT_EQ(preset.alloyMorph, 1.0f) << "the record's own default, not the reader's";
    }
}

// [SECTION] Saving into the Recipes folder.

TEST(RecipeFileStems, KeepLettersDigitsSpacesDashesAndUnderscores) {
    // Characters outside the kept set are removed, not replaced, so "Door / Slam #2" keeps the two
    // spaces around the slash. Bytes of non-ASCII letters go too, turning "T\xC3\xBCren" into
    // "Tren". If nothing is left, the stem falls back to "recipe" or "group", and spaces at the
    // ends are not trimmed.
    const struct {
        const char* name;
        const char* recipe;
        const char* chain;
    } cases[] = {
        {"Door / Slam #2", "Door  Slam 2", "Door  Slam 2"},
        {"", "recipe", "group"},
        {"\xC3\xBC\xC3\xA4\xE2\x82\xAC", "recipe", "group"},
        {"!?#/\\:*", "recipe", "group"},
        {" a-b_c ", " a-b_c ", " a-b_c "},
        {"T\xC3\xBCren", "Tren", "Tren"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecipeFileStem(c.name), c.recipe) << c.name;
        EXPECT_EQ(ChainFileStem(c.name), c.chain) << c.name;
    }
}

TEST(SaveRecipe, WritesTheFileUnderItsStem) {
    PresetHome home;
    EventPreset preset = FullClipRecipe();
    preset.name.Set("Door / Slam #2");
    const PresetSaveResult result = SaveRecipe(preset);
    // A successful save starts the preview thread, so it is joined before the checks and before
    // home goes out of scope.
    JoinRecipePreviewThread();
    ASSERT_TRUE(result.saved) << result.message;
    EXPECT_EQ(result.path, home.Recipes() + "/Door  Slam 2.qvrecipe");
    EXPECT_EQ(ReadText(result.path), RecipeFileText(preset));
    // A leftover ".tmp" file beside the recipe would mean that the save did not finish cleanly.
    EXPECT_FALSE(std::filesystem::exists(result.path + ".tmp"));
}

// A file of the same stem is replaced whatever it holds, unless it holds another preset's name: a file that
// names no preset (not JSON, an empty object, an empty file, an empty or non-string name) is replaced for
// recipes and chains alike, and the refusal never names an empty preset.
TEST(SavePresets, AFileOfTheSameStemIsReplacedUnlessItNamesAnotherPreset) {
    struct Case {
        const char* name;
        std::string existing;
        const char* owner;  // the name the refusal gives; null: the file is replaced
    };
    // The name is looked for even in text that does not parse as a whole. That is why the last
    // case is refused although it is cut short, while the cut text without a name is replaced.
    const std::vector<Case> cases = {
        {"not JSON", "\x01\x02 not json }{", nullptr},
        {"an empty object", "{}", nullptr},
        {"an empty file", "", nullptr},
        {"an empty name", R"({"name": ""})", nullptr},
        {"a name that is no string", R"({"name": 7, "keywords": "x"})", nullptr},
        {"cut short without a name", R"({"keywords": "x", )", nullptr},
        {"the same name", R"({"name": "Door"})", nullptr},
        {"another name", R"({"name": "Door!"})", "Door!"},
        {"another name, cut short", R"({"name": "Door!", "keywords": )", "Door!"},
    };
    // The chain needs at least one event to save; its keywords give the written step some content
    // of its own.
    Event event;
    event.keywords.Set("glass");
    const std::vector<Event> events = {event};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, so each case starts with its own home and sees no files from the
        // case before.
        PresetHome home;
        AppState& app = GetAppState();
        std::filesystem::create_directories(home.Recipes());
        std::filesystem::create_directories(home.Chains());
        const std::string recipeFile = home.Recipes() + "/Door.qvrecipe";
        const std::string chainFile = home.Chains() + "/Door.qvchain";
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // disk before SaveRecipe looks at the file. Binary mode keeps them unchanged.
        std::ofstream(recipeFile, std::ios::binary) << c.existing;
        std::ofstream(chainFile, std::ios::binary) << c.existing;

        EventPreset door;
        door.name.Set("Door");
        const PresetSaveResult recipe = SaveRecipe(door);
        JoinRecipePreviewThread();
        const PresetSaveResult chain = SaveChain("Door", events, {0});
        if (c.owner == nullptr) {
            EXPECT_TRUE(recipe.saved) << recipe.message;
            EXPECT_TRUE(chain.saved) << chain.message;
            EXPECT_EQ(ReadText(recipeFile), RecipeFileText(door));
            EXPECT_EQ(ReadText(chainFile), ChainFileText("Door", events, {0}));
        } else {
            // Starts with the quote that closes the owner's name. The three escaped bytes are a
            // dash in UTF-8.
            const std::string taken = "\" already uses that file name \xE2\x80\x94 choose another name";
            EXPECT_FALSE(recipe.saved);
            EXPECT_EQ(recipe.message, "A recipe named \"" + std::string(c.owner) + taken);
            EXPECT_FALSE(chain.saved);
            EXPECT_EQ(chain.message, "A chain named \"" + std::string(c.owner) + taken);
            // A refused save must leave the other preset's file byte for byte as it was.
            EXPECT_EQ(ReadText(recipeFile), c.existing);
            EXPECT_EQ(ReadText(chainFile), c.existing);
        }
        // The toast lives in the global app state and would otherwise carry a refusal into the
        // next case.
        app.toastText.clear();
    }
}

TEST(SaveRecipe, ANameClashingOnTheStemIsRefusedAndTheSameNameReplaces) {
    PresetHome home;
    AppState& app = GetAppState();
    EventPreset door;
    door.name.Set("Door");
    door.keywords.Set("first");
    ASSERT_TRUE(SaveRecipe(door).saved);

    EventPreset other;
    // The exclamation mark is dropped from the stem, so "Door!" and "Door" both map to
    // Door.qvrecipe.
    other.name.Set("Door!");
    const PresetSaveResult refused = SaveRecipe(other);
    EXPECT_FALSE(refused.saved);
    EXPECT_EQ(refused.message, "A recipe named \"Door\" already uses that file name \xE2\x80\x94 choose another name");
    // The refusal reaches the user as a toast and the caller as the result's message, with the
    // same text.
    EXPECT_EQ(app.toastText, refused.message);
    EXPECT_EQ(ParseRecipeText(ReadText(home.Recipes() + "/Door.qvrecipe"), "").keywords, "first");

    // Same name, same stem: this counts as an update of the recipe, so it replaces the file
    // without asking.
    door.keywords.Set("second");
    EXPECT_TRUE(SaveRecipe(door).saved);
    EXPECT_EQ(ParseRecipeText(ReadText(home.Recipes() + "/Door.qvrecipe"), "").keywords, "second");

    EventPreset lower;
    lower.name.Set("door");
    // This needs a file system that tells door.qvrecipe from Door.qvrecipe. On one that folds
    // case, the save would meet the file of "Door", which is a different name.
    EXPECT_TRUE(SaveRecipe(lower).saved) << "names are case-sensitive, and so are file names";
    JoinRecipePreviewThread();
    app.toastText.clear();
}

TEST(SaveRecipe, AFailedWriteIsReportedAndStartsNoBake) {
    PresetHome home;
    AppState& app = GetAppState();
    // A thread still joinable from an earlier save would make the check at the end fail, so it is
    // joined before this save.
    JoinRecipePreviewThread();
    std::filesystem::create_directories(home.Recipes() + "/Door.qvrecipe");  // a folder where the file goes
    EventPreset door;
    door.name.Set("Door");
    const PresetSaveResult result = SaveRecipe(door);
    EXPECT_FALSE(result.saved);
    // Searching backwards from position 0 can match just at the start, so this tests for the
    // prefix. The next check requires a reason after it, whose wording is left open because it may
    // differ between systems.
    EXPECT_EQ(result.message.rfind("Couldn't save the recipe: ", 0), 0u) << result.message;
    EXPECT_GT(result.message.size(), std::string("Couldn't save the recipe: ").size());
    EXPECT_EQ(app.toastText, result.message);
    // The preview bake must start after a successful write, not before; a joinable thread here
    // would mean work begun for a recipe that was not saved.
    EXPECT_FALSE(RecipePreviewThread().joinable());
    app.toastText.clear();
}

TEST(SaveRecipe, WithoutADocumentsFolderNothingIsSavedAndTheListsStayEmpty) {
    PresetHome home;
    // The variables are cleared after PresetHome is built, leaving nothing from which a documents
    // folder could be found.
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    EventPreset door;
    door.name.Set("Door");
    const PresetSaveResult result = SaveRecipe(door);
    EXPECT_FALSE(result.saved);
    // Unlike a failed write, this case gives no message, so a caller has to test saved and not
    // rely on the text.
    EXPECT_TRUE(result.message.empty());
    EXPECT_TRUE(RecipesFolderPath().empty());
    // Refreshing without a folder must end in empty lists rather than fail.
    RefreshRecipeList();
    RefreshChainList();
    EXPECT_TRUE(RecipeList().empty());
    EXPECT_TRUE(ChainList().empty());
    // The attempt must not create a Documents folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(home.dir() / "Documents"));
}
