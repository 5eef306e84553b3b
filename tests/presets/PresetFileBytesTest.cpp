// The exact bytes of both preset writers over the members where a recipe and a chain step differ: which
// optional members each writes, the place of "syncOffset", "gain", "libFilter" and the pinned-file lists,
// "clipWeight" (recipe only), the id and identity arrays (a recipe only with ids, a Bed step always).
// Files users have saved must read the same, so these texts are the format as it stands.

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/FileIdentity.h"
#include "model/Event.h"
#include "model/ProjectFile.h"
#include "presets/ChainFile.h"
#include "presets/PresetRecords.h"
#include "presets/RecipeFile.h"
#include "tests/presets/PresetFixtures.h"

namespace {

std::string FlatCurve() {
    std::string text = "[";
    for (int i = 0; i < 256; ++i) text += i == 0 ? "0.5" : ",0.5";
    return text + "]";
}

std::string Header(const char* format) {
    return std::string("{\n  \"format\": \"") + format + "\",\n  \"formatVersion\": 1,\n  \"createdBy\": \"" +
           ProjectSavedByText() + "\",\n";
}

// The members, each on its own line at the indentation, joined as the writer joins them.
std::string Members(const std::string& indent, std::initializer_list<std::string> members) {
    std::string text;
    for (const std::string& member : members) {
        if (!text.empty()) text += ",\n";
        text += indent + member;
    }
    return text;
}

// A keyed array of the writer's layout: the bracket on the line after the key, one element a line.
std::string Array(const std::string& indent, const char* key, std::initializer_list<std::string> elements) {
    std::string text = std::string("\"") + key + "\": \n" + indent + "[\n";
    bool first = true;
    for (const std::string& element : elements) {
        if (!first) text += ",\n";
        text += indent + "  " + element;
        first = false;
    }
    return text + (first ? "" : "\n") + indent + "]";
}

// Both curve members, the first without its indentation (Members adds it).
std::string Curves(const std::string& indent) {
    return "\"weight\": " + FlatCurve() + ",\n" + indent + "\"intensity\": " + FlatCurve();
}

// A Spot recipe with every optional member it can write, its lists after "libFilter", and a gain, a Clip
// file and a Clip weight that a Spot recipe does not write.
EventPreset SpotRecipeWithLists() {
    RegisterFileRef(GetFileIdentityCache(), FileRef{"00000000000000bb", "/snd/a.wav", 0xbeef, 4096});
    EventPreset preset;
    preset.name.Set("Hits");
    preset.keywords.Set("hit +metal");
    preset.shape = 0;
    preset.intensityMode = 2;
    preset.duration = 0.5f;
    preset.syncOffset = 0.125f;
    preset.spread = 0.1f;
    preset.weightCenter = 0.25f;
    preset.intensityScale = 2.0f;
    preset.weightOffset = 0.05f;
    preset.alloyMorph = 0.5f;
    preset.pitchVariation = 0.002f;
    preset.reverbSend = 0.3f;
    preset.gain = 0.5f;
    preset.fillLayers = 12;
    preset.groupOverride = 0;
    preset.stereo = 1;
    preset.pinnedFile.Set("/snd/ignored.wav");
    preset.clipWeight = 0.9f;
    preset.libFilter.Set("Metal");
    preset.pinnedFiles = {"/snd/a.wav", "/snd/b.wav"};
    preset.pinnedFileIds = {"00000000000000bb", "7ffffffffffff00b"};
    preset.bedLayerLoop = {0, 1};
    preset.bedLayerWeight = {0.75f, -1.0f};
    return preset;
}

// A Clip recipe with its file but no id, a rate too near 1 to write, a weight of 0, and pinned files
// without ids (no id or identity arrays then).
EventPreset ClipRecipeWithoutIds() {
    EventPreset preset;
    preset.name.Set("Clip");
    preset.shape = 5;
    preset.pinnedFile.Set("/snd/c.wav");
    preset.clipSourceOffset = 0.25f;
    preset.clipSourceDuration = 3.0f;
    preset.clipFadeOut = 0.1f;
    preset.clipPitchRate = 1.0005f;
    preset.clipWeight = 0.0f;
    preset.pinnedFiles = {"/snd/d.wav"};
    preset.bedLayerWeight = {0.2f};
    return preset;
}

Event FlatEvent() {
    Event event;
    event.weight.fill(0.5f);
    event.intensity.fill(0.5f);
    return event;
}

// A Clip with every optional Clip member (and a weight and pinned files a chain does not write), then the
// earliest event, a Bed with a known id whose lists come before its "libFilter".
std::vector<Event> ClipAndBedEvents() {
    RegisterFileRef(GetFileIdentityCache(), FileRef{"00000000000000dd", "/snd/r.wav", 0xabc, 77});
    std::vector<Event> events(2, FlatEvent());
    Event& clip = events[0];
    clip.time = 3.0f;
    clip.syncOffset = 0.2f;
    clip.keywords.Set("\"q\"");
    clip.shape = 5;
    clip.intensityMode = 2;
    clip.duration = 1.0f;
    clip.spread = 0.4f;
    clip.weightCenter = 0.6f;
    clip.intensityScale = 0.9f;
    clip.weightOffset = 0.1f;
    clip.alloyMorph = 0.6f;
    clip.pitchVariation = 0.5f;
    clip.reverbSend = 0.2f;
    clip.gain = 0.7f;
    clip.fillLayers = 4;
    clip.groupOverride = 1;
    clip.stereo = true;
    clip.hero = true;
    clip.pinnedFile.Set("/snd/e.wav");
    clip.pinnedFileId = "00000000000000cc";
    clip.clipSourceOffset = 0.3f;
    clip.clipSourceDuration = 0.75f;
    clip.clipFadeIn = 0.05f;
    clip.clipFadeOut = 0.06f;
    clip.clipPitchRate = 0.5f;
    clip.clipReverse = true;
    clip.clipWeight = 0.8f;
    clip.pinnedFiles = {"/snd/x.wav"};
    clip.libFilter.Set("Foley");
    Event& bed = events[1];
    bed.time = 2.0f;
    bed.syncOffset = 0.5f;
    bed.shape = 6;
    bed.duration = 6.0f;
    bed.alloy = true;
    bed.pinnedFiles = {"/snd/r.wav"};
    bed.pinnedFileIds = {"00000000000000dd"};
    bed.bedLayerWeight = {0.9f};
    bed.libFilter.Set("Rain");
    return events;
}

struct BytesCase {
    const char* what;
    std::function<std::string()> write;
    std::string expected;
};

std::vector<BytesCase> Cases() {
    const std::string top = "  ";
    const std::string step = "      ";
    return {
        {"recipe: Spot with lists",
         [] { return RecipeFileText(SpotRecipeWithLists()); },
         Header("QuorvaneRecipe") +
             Members(top, {"\"name\": \"Hits\"", "\"keywords\": \"hit +metal\"", "\"shape\": 0",
                           "\"intensityMode\": 2", "\"duration\": 0.5", "\"syncOffset\": 0.125", "\"spread\": 0.1",
                           "\"weightCenter\": 0.25", "\"intensityScale\": 2", "\"weightOffset\": 0.05",
                           "\"alloyMorph\": 0.5", "\"pitchVariation\": 0.002", "\"reverbSend\": 0.3",
                           "\"fillLayers\": 12", "\"groupOverride\": 0", "\"stereo\": true",
                           "\"libFilter\": \"Metal\"",
                           Array(top, "pinnedFiles", {"\"/snd/a.wav\"", "\"/snd/b.wav\""}),
                           Array(top, "pinnedFileIds", {"\"00000000000000bb\"", "\"7ffffffffffff00b\""}),
                           Array(top, "pinnedFileHashes", {"\"000000000000beef\"", "\"0000000000000000\""}),
                           Array(top, "pinnedFileSizes", {"\"4096\"", "\"0\""}),
                           Array(top, "bedLayerLoop", {"0", "1"}), Array(top, "bedLayerWeight", {"0.75", "-1"}),
                           Curves(top)}) +
             "\n}"},
        {"recipe: Clip without ids",
         [] { return RecipeFileText(ClipRecipeWithoutIds()); },
         Header("QuorvaneRecipe") +
             Members(top, {"\"name\": \"Clip\"", "\"keywords\": \"\"", "\"shape\": 5", "\"intensityMode\": 0",
                           "\"duration\": 2", "\"syncOffset\": 0", "\"spread\": 0.3", "\"weightCenter\": 0.5",
                           "\"intensityScale\": 1", "\"weightOffset\": 0", "\"alloyMorph\": 1",
                           "\"reverbSend\": -1", "\"fillLayers\": 0", "\"groupOverride\": -1", "\"stereo\": false",
                           "\"pinnedFile\": \"/snd/c.wav\"", "\"clipSourceOffset\": 0.25",
                           "\"clipSourceDuration\": 3", "\"clipFadeIn\": -1", "\"clipFadeOut\": 0.1",
                           "\"clipWeight\": 0", Array(top, "pinnedFiles", {"\"/snd/d.wav\""}),
                           Array(top, "bedLayerWeight", {"0.2"}), Curves(top)}) +
             "\n}"},
        {"chain: Clip and Bed",
         [] { return ChainFileText("Mixed", ClipAndBedEvents(), {0, 1}); },
         Header("QuorvaneChain") + "  \"name\": \"Mixed\",\n  \"events\": [\n    {\n" +
             Members(step, {"\"relTime\": 1", "\"syncOffset\": 0.2", "\"keywords\": \"\\\"q\\\"\"", "\"shape\": 5",
                            "\"intensityMode\": 2", "\"duration\": 1", "\"spread\": 0.4", "\"weightCenter\": 0.6",
                            "\"intensityScale\": 0.9", "\"weightOffset\": 0.1", "\"alloyMorph\": 0.6",
                            "\"pitchVariation\": 0.5", "\"reverbSend\": 0.2", "\"gain\": 0.7", "\"fillLayers\": 4",
                            "\"groupOverride\": 1", "\"stereo\": true", "\"hero\": true", "\"alloy\": false",
                            "\"pinnedFile\": \"/snd/e.wav\"", "\"pinnedFileId\": \"00000000000000cc\"",
                            "\"clipSourceOffset\": 0.3", "\"clipSourceDuration\": 0.75", "\"clipFadeIn\": 0.05",
                            "\"clipFadeOut\": 0.06", "\"clipPitchRate\": 0.5", "\"clipReverse\": true",
                            "\"libFilter\": \"Foley\"", Curves(step)}) +
             "\n    },\n    {\n" +
             Members(step, {"\"relTime\": 0", "\"syncOffset\": 0.5", "\"keywords\": \"\"", "\"shape\": 6",
                            "\"intensityMode\": 0", "\"duration\": 6", "\"spread\": 0", "\"weightCenter\": 0",
                            "\"intensityScale\": 1", "\"weightOffset\": 0", "\"alloyMorph\": 1",
                            "\"reverbSend\": -1", "\"gain\": 1", "\"fillLayers\": 0", "\"groupOverride\": -1",
                            "\"stereo\": false", "\"hero\": false", "\"alloy\": true",
                            Array(step, "pinnedFiles", {"\"/snd/r.wav\""}),
                            Array(step, "pinnedFileIds", {"\"00000000000000dd\""}),
                            Array(step, "pinnedFileHashes", {"\"0000000000000abc\""}),
                            Array(step, "pinnedFileSizes", {"\"77\""}), Array(step, "bedLayerWeight", {"0.9"}),
                            "\"libFilter\": \"Rain\"", Curves(step)}) +
             "\n    }\n  ]\n}"},
    };
}

}  // namespace

TEST(PresetFileBytes, RecipeAndChainWritersKeepTheirExactText) {
    for (const BytesCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::string text = c.write();
        EXPECT_EQ(text, c.expected);
        EXPECT_TRUE(IsStrictJson(text));
    }
}
