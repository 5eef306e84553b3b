/*
 * Checks how the short preview sound of a recipe is made, first step by step and then as whole
 * bakes. The step tests send hand-made engines and sample buffers through the mix, the levelling
 * and trim, and the file write, with values that can be worked out by hand. The RecipeBake tests
 * render from a small library generated on disk and read the written file back. These share the
 * process-wide library manager and open project, which the fixture fills and clears, so a test
 * that sets the scan flag or starts a background bake has to settle it before it ends.
 */
#include "presets/RecipePreview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "model/Json.h"
#include "presets/PresetFixtures.h"
#include "presets/RecipeFile.h"
#include "presets/RecipePreviewBake.h"
#include "presets/VariationFixtures.h"

namespace {

using namespace variation_test;
namespace fs = std::filesystem;

TEST(RecipePreviewSteps, LengthBaseAndSampleCount) {
    // Pairs of recipe duration and expected base: the value is held within 0.3 to 30 s, so 0.1
    // rises to 0.3, 45 drops to 30 and 2 passes unchanged.
    const std::vector<std::pair<float, float>> durations = {{0.1f, 0.3f}, {45.0f, 30.0f}, {2.0f, 2.0f}, {0.3f, 0.3f}};
    for (const auto& [recipe, base] : durations) {
        EventPreset preset;
        preset.duration = recipe;
        EXPECT_FLOAT_EQ(PreviewBaseDuration(preset), base) << recipe;
    }
    // A 2 s recipe mixes at most 3 s: a latest block end of 1.2 s gives 57,600 samples, one of 5 s 144,000.
    const struct {
        float start;
        float seconds;
        int64_t samples;
    } cases[] = {{0.2f, 1.0f, 57600}, {1.0f, 4.0f, 144000}, {0.0f, 0.0f, 0}};
    // The third case is a block of no length at 0 s: its end is 0, so it needs no samples, the
    // same as an engine without blocks.
    for (const auto& c : cases) {
        auto engine = EngineWith({{0, c.start, c.seconds, 0.1f}});
        EXPECT_EQ(PreviewSampleCount(*engine, 3.0), c.samples) << c.start + c.seconds;
    }
    EXPECT_EQ(PreviewSampleCount(*MakeAudioEngine(), 3.0), 0);
}

TEST(RecipePreviewSteps, LevelAndTrim) {
    // 2,000 trailing silent samples: the peak brought to 0.708, the silence cut, a 480-sample fade-out.
    std::vector<float> samples(10000, 0.25f);
    std::fill(samples.end() - 2000, samples.end(), 0.0f);
    // The loudest sample is 0.25, so the gain is 0.708 / 0.25 = 2.832.
    FinishPreviewSamples(samples);
    ASSERT_EQ(samples.size(), 8000u);
    // A sample k places from the end gets the factor k / 480: 7999 has k = 1, 7998 has k = 2, and
    // 7520 has k = 480, which is full level. Sample 7519 lies before the fade.
    EXPECT_FLOAT_EQ(samples[7999], 0.708f / 480.0f);
    EXPECT_FLOAT_EQ(samples[7998], 0.708f * 2.0f / 480.0f);
    EXPECT_FLOAT_EQ(samples[8000 - 480], 0.708f);
    EXPECT_FLOAT_EQ(samples[8000 - 481], 0.708f);
    EXPECT_FLOAT_EQ(samples[0], 0.708f);

    // A peak of 0.0005 is not raised, and a buffer without trailing silence keeps its length and gets no fade.
    std::vector<float> quiet(3000, 0.0005f);
    FinishPreviewSamples(quiet);
    ASSERT_EQ(quiet.size(), 3000u);
    EXPECT_FLOAT_EQ(quiet.back(), 0.0005f);

    // Fewer than 480 kept samples fade over all of them.
    std::vector<float> shortHit(1000, 0.0f);
    // The peak is taken by magnitude and the sign stays, so -0.5 becomes -0.708. With 100 samples
    // kept the fade is k / 100, and the first sample still has full level.
    std::fill(shortHit.begin(), shortHit.begin() + 100, -0.5f);
    FinishPreviewSamples(shortHit);
    ASSERT_EQ(shortHit.size(), 100u);
    EXPECT_FLOAT_EQ(shortHit[99], -0.708f / 100.0f);
    EXPECT_FLOAT_EQ(shortHit[0], -0.708f);

    std::vector<float> silent(500, 0.0f);
    FinishPreviewSamples(silent);
    EXPECT_TRUE(silent.empty());
}

TEST(RecipePreviewSteps, BlockRule) {
    // A 1 s block from 0.5 s (default fades 0.04 s in, 0.05 s out) and a muted one that adds nothing.
    auto engine = EngineWith({{0, 0.5f, 1.0f, 0.5f}, {0, 0.5f, 1.0f, 0.9f}, {0, 0.2f, 0.5f, 0.4f, 0.2f, true}});
    // Constant samples replace the sines, so a mixed value divided by 0.5 is the fade factor
    // itself. Block 1 covers the same span as block 0: if its mute were ignored, the sum at 1 s
    // would be 1.0 instead of 0.5.
    for (RenderBlock& block : engine->blocks) block.samplesL.Assign(block.samplesL.size(), 0.5f);
    engine->blocks[1].muted = true;
    engine->blocks[2].samplesL.Assign(engine->blocks[2].samplesL.size(), 0.4f);
    engine->blocks[2].samplesR.Assign(engine->blocks[2].samplesR.size(), 0.2f);
    // Block 2 lasts from 0.2 to 0.7 s and would otherwise add to the samples checked around 0.5 s.
    engine->blocks[2].gain = 0.0f;  // silenced here; mixed alone below
    const std::vector<float> mixed = MixPreviewBlocks(*engine, 96000);
    ASSERT_EQ(mixed.size(), 96000u);
    EXPECT_EQ(mixed[23999], 0.0f);
    EXPECT_EQ(mixed[24000], 0.0f);                         // the fade-in starts at 0
    // 0.04 s is 1,920 samples and 0.05 s is 2,400, hence the offsets 960 and 1,200. Neither fade
    // is linear, which would give 0.5 at both midpoints.
    EXPECT_NEAR(mixed[24000 + 960], 0.5f * 0.70346f, 1e-4f);  // halfway through the 0.04 s fade-in
    EXPECT_FLOAT_EQ(mixed[48000], 0.5f);
    EXPECT_NEAR(mixed[72000 - 1200], 0.5f * 0.0625f, 1e-4f);  // halfway through the 0.05 s fade-out
    EXPECT_EQ(mixed[72000], 0.0f);

    // A stereo block is the mean of its channels; an event curve at 0.5 plays at 0.3 + 0.7 × 0.5.
    engine->blocks[0].muted = true;
    engine->blocks[2].gain = 1.0f;
    // 0.45 s is the middle of block 2, clear of both fades: (0.4 + 0.2) / 2 = 0.3.
    EXPECT_NEAR(MixPreviewBlocks(*engine, 96000)[static_cast<size_t>(0.45 * 48000)], 0.3f, 1e-6f);
    EventCurveData curve;
    curve.fill(0.5f);
    engine->blocks[2].eventCurve = MakeEventCurve(curve);
    engine->blocks[2].eventCurveCount = 256;
    EXPECT_NEAR(MixPreviewBlocks(*engine, 96000)[static_cast<size_t>(0.45 * 48000)], 0.3f * 0.65f, 1e-6f);
}

TEST(RecipePreviewSteps, WriteGoesThroughATemporaryFile) {
    TempDir dir;
    const std::string path = dir / "Door_preview.wav";
    {
        std::ofstream old(path);
        old << "older preview";
    }
    std::vector<float> samples(4800);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    // The path already holds other text, so the write has to replace an existing file, not just
    // create one.
    ASSERT_TRUE(WritePreviewFile(path, samples));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    const Take take = ReadTake(path);
    EXPECT_EQ(take.rate, 48000);
    EXPECT_EQ(take.channels, 1);
    EXPECT_EQ(take.subtype, SF_FORMAT_PCM_16);
    ASSERT_EQ(take.frames, 4800);
    EXPECT_NEAR(take.samples[100], samples[100], 1.0f / 32767.0f);

    // A second reader, independent of libsndfile; where ffprobe is not installed, this part is
    // skipped.
    if (HaveTool("ffprobe")) {
        const JsonValue probe = JsonParseDocument(
            RunTool("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of json", path));
        const JsonValue& stream = JsonArrayAt(JsonObjectGet(probe, "streams"), 0);
        EXPECT_EQ(std::string(JsonObjectGet(stream, "codec_name").text()), "pcm_s16le");
        EXPECT_EQ(JsonGetInt(JsonObjectGet(stream, "channels"), 0), 1);
        EXPECT_EQ(std::string(JsonObjectGet(stream, "sample_rate").text()), "48000");
    }

    // The folder does not exist, so the write has to report failure and leave no temporary file.
    EXPECT_FALSE(WritePreviewFile(dir / "missing/x_preview.wav", samples));
    EXPECT_FALSE(fs::exists(dir / "missing/x_preview.wav.tmp"));
}

// ---- Whole bakes from a library of generated files ----

class RecipeBake : public ::testing::Test {
protected:
    // The path stays unset, so RecipePreviewPath picks the folder itself, and different names keep
    // the previews of one test apart.
    EventPreset Recipe(const char* name, int32_t kind, float duration) {
        EventPreset preset;
        preset.name.Set(name);
        preset.shape = kind;
        preset.duration = duration;
        preset.syncOffset = 0.0f;
        preset.spread = 0.5f;
        preset.keywords.Set("knock");
        return preset;
    }

    PresetHome home;
    TempDir dir;
    // Has to follow dir: BuiltProject keeps a reference to it and writes the library there.
    // Members are destroyed in reverse order, so the project is cleared before the folder object
    // goes.
    BuiltProject project{dir};
};

TEST_F(RecipeBake, PreviewLengthsFollowTheRecipe) {
    const struct {
        const char* name;
        int32_t kind;
        float duration;
        // The limit is the base duration plus 1 s: 0.1 s counts as 0.3 and gives 1.3, 45 s counts
        // as 30 and gives 31.
        double maxSeconds;
    } cases[] = {{"Short Spot", kKindSpot, 0.1f, 1.3}, {"Long Bloom", kKindBloom, 45.0f, 31.0}};
    for (const auto& c : cases) {
        const EventPreset preset = Recipe(c.name, c.kind, c.duration);
        BakeRecipePreview(preset);
        const std::string path = RecipePreviewPath(preset);
        ASSERT_TRUE(RecipePreviewExists(preset)) << c.name;
        const Take take = ReadTake(path);
        EXPECT_EQ(take.rate, 48000);
        EXPECT_EQ(take.channels, 1);
        EXPECT_EQ(take.subtype, SF_FORMAT_PCM_16);
        EXPECT_GT(take.frames, 0);
        EXPECT_LE(take.frames, static_cast<int64_t>(c.maxSeconds * 48000.0)) << c.name;
        EXPECT_NEAR(take.Peak(), 0.708f, 2.0f / 32767.0f) << c.name;
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

TEST_F(RecipeBake, NoPreviewForABedAScanOrASilentRender) {
    const EventPreset bed = Recipe("Bed", kKindBed, 4.0f);
    BakeRecipePreview(bed);
    EXPECT_FALSE(RecipePreviewExists(bed));

    const EventPreset spot = Recipe("Spot", kKindSpot, 1.0f);
    GetLibraryManager().scanning.store(1);
    BakeRecipePreview(spot);
    // The manager is process-wide, so a flag left at 1 would also block the bakes that follow.
    GetLibraryManager().scanning.store(0);
    EXPECT_FALSE(RecipePreviewExists(spot)) << "nothing is baked while a scan runs";

    // Every file of the library silent: the older preview stays.
    for (const LibraryFile& file : GetLibraryManager().libraries[0].files) WriteBurst(file.path, 0.0, 1, 0.0f);
    const std::string path = RecipePreviewPath(spot);
    fs::create_directories(fs::path(path).parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // bake starts.
    std::ofstream(path) << "older preview";
    BakeRecipePreview(spot);
    EXPECT_EQ(ReadText(path), "older preview");
}

TEST_F(RecipeBake, APreviewLiesBesideItsRecipeUnderTheRecipesName) {
    EventPreset preset = Recipe("Bar", kKindSpot, 1.0f);
    // The path gives only the folder and the recipe's name gives the file name, so foo plays no
    // part. The test does not create the folder itself.
    preset.path = dir / "elsewhere/foo.json";
    EXPECT_EQ(RecipePreviewPath(preset), dir / "elsewhere/Bar_preview.wav");
    BakeRecipePreview(preset);
    EXPECT_TRUE(fs::exists(dir / "elsewhere/Bar_preview.wav"));
}

TEST_F(RecipeBake, TwoSavesInARowBakeOneAfterTheOther) {
    const EventPreset first = Recipe("First", kKindBloom, 3.0f);
    const EventPreset second = Recipe("Second", kKindSpot, 1.0f);
    ASSERT_TRUE(SaveRecipe(first).saved);
    ASSERT_TRUE(SaveRecipe(second).saved);
    // The second save waited for the first bake before starting its own.
    EXPECT_TRUE(fs::exists(home.Recipes() + "/First_preview.wav"));
    // The second bake may still be running here. Without the wait the checks below would race with
    // it, and the fixture could clear the library while it is in use.
    JoinRecipePreviewThread();
    EXPECT_FALSE(RecipePreviewBusy().load());
    EXPECT_TRUE(fs::exists(home.Recipes() + "/Second_preview.wav"));
}

}  // namespace
