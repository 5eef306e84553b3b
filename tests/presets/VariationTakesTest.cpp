/*
 * Checks variation takes at two levels. The first tests mix sine blocks through an engine of their
 * own, write one take with WriteVariationTake and read the file back to judge its level, length,
 * channels and metadata chunks. The later ones build a small project, record a request in the
 * shared app state with Ask, run ExportVariationsJob and then read the result fields and the run's
 * folder. Because the request and the results live in that global state, Ask has to come before
 * the job, and a job on its own thread has to be joined before its results are read.
 */
#include "presets/Variations.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "audio/Reverb.h"
#include "builder/EventBuildFixtures.h"
#include "export/WavChunks.h"
#include "model/AutoSave.h"
#include "model/Json.h"
#include "presets/PresetFixtures.h"
#include "presets/VariationFixtures.h"

namespace {

using namespace variation_test;
namespace fs = std::filesystem;

constexpr float kTarget = 0.891250938f;  // -1 dBFS
// One step of a 24-bit sample, whose largest positive value is 8388607. Tolerances are given in
// these steps because writing rounds a sample to a whole step, so two files made from the same mix
// can differ by a step or so.
constexpr float kLsb24 = 1.0f / 8388607.0f;

// Shortens the writer's long argument list for these tests: the peak target is fixed at -1 dB,
// which is where kTarget comes from, and the defaults give a dry stereo 24-bit take of event 0.
// Callers that pass other events, such as 7 below, choose blocks that may not exist in the engine.
bool Write(AudioEngine& engine, const std::string& path, bool normalize, int32_t channels = 2, int32_t bits = 24,
           bool reverb = false, const ReverbSettings* settings = nullptr, const std::set<int32_t>& events = {0},
           const char* description = "take", const char* ixml = "<x/>") {
    return WriteVariationTake(engine, events, path, channels, bits, reverb, settings, -1.0f, normalize, description, ixml);
}

// The written peak depends on two things, whether normalize is asked for and whether the mix is
// above the target. Normalize raises or lowers a take to the target; without it a take is only
// ever lowered, and only when it is too loud.
TEST(VariationTake, PeakRules) {
    TempDir dir;
    // The checks below address the takes by their position in this table, takes[0] to takes[5], so
    // a new case belongs at the end.
    const struct {
        const char* what;
        float amplitude;
        bool normalize;
    } cases[] = {{"quiet, normalized", 0.05f, true}, {"quiet, not normalized", 0.05f, false},
                 {"twice as quiet, not normalized", 0.025f, false}, {"loud, not normalized", 3.0f, false},
                 {"loud, normalized", 3.0f, true}, {"below 1e-6", 1e-7f, true}};
    std::vector<Take> takes;
    for (const auto& c : cases) {
        // An engine per case keeps one block in the mix, so the peak that is read back comes from
        // this amplitude alone.
        auto engine = EngineWith({{0, 0.0f, 0.5f, c.amplitude}});
        const std::string path = dir / (std::string(c.what) + ".wav");
        ASSERT_TRUE(Write(*engine, path, c.normalize)) << c.what;
        takes.push_back(ReadTake(path));
        // A file that did not open has to stop the test here, since the checks after the loop
        // index its samples.
        ASSERT_TRUE(takes.back().opened) << c.what;
    }
    EXPECT_NEAR(takes[0].Peak(), kTarget, kLsb24) << "a quiet take is raised to -1 dBFS";
    // The absolute level after mixing is not assumed, only that it is far below the target. The
    // next check then compares two unnormalized takes: half the amplitude, 0.025 against 0.05,
    // must give half the peak, which would fail if either had been raised.
    const float quiet = takes[1].Peak();
    EXPECT_LT(quiet, 0.2f);
    EXPECT_NEAR(takes[2].Peak() * 2.0f, quiet, 4 * kLsb24) << "without normalize a quiet take keeps its level";
    // Normalizing is one gain over the whole take, so undoing it by quiet / kTarget must give back
    // the unnormalized samples. With a quiet peak of 0.05, for example, the factor is about 0.056.
    // The stride of 97 frames samples the take at varying points of the wave without reading it
    // whole.
    for (int64_t i = 0; i < takes[1].frames; i += 97) {
        EXPECT_NEAR(takes[1].At(i, 0), takes[0].At(i, 0) * quiet / kTarget, 4 * kLsb24);
    }
    EXPECT_NEAR(takes[3].Peak(), kTarget, kLsb24) << "a loud take is scaled down to exactly the target";
    EXPECT_NEAR(takes[4].Peak(), kTarget, kLsb24);
    // The amplitude of 1e-7 is about one 24-bit step. Had normalize been applied, this peak would
    // stand at 0.89 instead of under 1e-5, so the check shows that near silence is not blown up
    // into noise.
    EXPECT_LT(takes[5].Peak(), 1e-5f) << "no gain on a take at 1e-6 or below";
}

// Both files come from the same engine and are written without normalize. With it, the mono and
// the stereo file would each get a gain from their own peak, and the sample by sample comparison
// would no longer hold.
TEST(VariationTake, MonoIsTheMeanOfTheTwoMixedChannels) {
    TempDir dir;
    auto engine = EngineWith({{0, 0.0f, 0.5f, 0.3f, 0.1f, true}});
    ASSERT_TRUE(Write(*engine, dir / "stereo.wav", false, 2));
    ASSERT_TRUE(Write(*engine, dir / "mono.wav", false, 1));
    const Take stereo = ReadTake(dir / "stereo.wav");
    const Take mono = ReadTake(dir / "mono.wav");
    ASSERT_EQ(stereo.channels, 2);
    ASSERT_EQ(mono.channels, 1);
    ASSERT_EQ(stereo.frames, mono.frames);
    // Largest difference between left and right. If the channels were equal, a mono file that
    // merely copied one of them would pass the mean check too.
    float differ = 0.0f;
    for (int64_t i = 0; i < mono.frames; ++i) {
        EXPECT_NEAR(mono.At(i, 0), 0.5f * (stereo.At(i, 0) + stereo.At(i, 1)), 2 * kLsb24);
        differ = std::max(differ, std::fabs(stereo.At(i, 0) - stereo.At(i, 1)));
    }
    EXPECT_GT(differ, 0.01f) << "the two channels must differ for the mean to mean anything";
}

// A take starts at the first block of its events, not at time zero, and ends with the last one,
// plus a trimmed reverb tail when reverb is both asked for and enabled.
TEST(VariationTake, ExtentLengthAndReverbTail) {
    TempDir dir;
    // Event 0 from 1.0 to 1.5 s; event 1 far away, never part of the run.
    const std::vector<SineBlock> blocks = {{0, 1.0f, 0.5f, 0.2f}, {1, 6.0f, 1.0f, 0.2f}};
    // Half a second at 48 kHz is 24000 frames, and the writer adds one, so 24001. The second of
    // silence before event 0 and the block at 6 s would make the file far longer if they were
    // counted.
    const int64_t dryFrames = static_cast<int64_t>(std::ceil(48000.0 * 0.5)) + 1;

    auto engine = EngineWith(blocks);
    ReverbSettings off;
    off.enabled = false;
    ASSERT_TRUE(Write(*engine, dir / "dry.wav", true, 2, 24, false, &off));
    EXPECT_EQ(ReadTake(dir / "dry.wav").frames, dryFrames);
    ASSERT_TRUE(Write(*engine, dir / "disabled.wav", true, 2, 24, true, &off));
    EXPECT_EQ(ReadTake(dir / "disabled.wav").frames, dryFrames) << "reverb asked but disabled: no tail";

    ReverbSettings on;
    on.enabled = true;
    on.decay = 0.5f;
    on.sends = {1.0f, 1.0f, 1.0f};
    ASSERT_TRUE(Write(*engine, dir / "wet.wav", true, 2, 24, true, &on));
    const Take wet = ReadTake(dir / "wet.wav");
    // Upper bound of the tail for a decay of 0.5: 0.5 * 9.7 + 0.3 is 5.15 s, times 1.1 is 5.665 s,
    // plus 0.1 is 5.765 s. With the dry half second that allows about 300,720 frames. The file may
    // be shorter because the tail is trimmed, so the test checks a range and not an exact length.
    const double tail = (0.5 * 9.7 + 0.3) * 1.1 + 0.1;
    EXPECT_GT(wet.frames, dryFrames) << "a reverb tail follows the dry take";
    EXPECT_LE(wet.frames, static_cast<int64_t>(std::ceil((0.5 + tail) * 48000.0)) + 1);
    // A frame counts as sounding when either channel is above the threshold, so the louder of the
    // two is compared. The two steps of slack cover the rounding to 24 bits.
    const float last = std::max(std::fabs(wet.At(wet.frames - 1, 0)), std::fabs(wet.At(wet.frames - 1, 1)));
    EXPECT_GE(last, 0.0003f - 2 * kLsb24) << "trimmed back to the last frame above the silence threshold";

    // A block that sends nothing leaves a silent tail: trimmed, but never below the dry length.
    auto silent = EngineWith({{0, 1.0f, 0.5f, 0.2f, 0.0f, false, 0.0f}});
    ASSERT_TRUE(Write(*silent, dir / "no-send.wav", true, 2, 24, true, &on));
    EXPECT_EQ(ReadTake(dir / "no-send.wav").frames, dryFrames);

    // Event 7 has no block in this engine. The write has to report failure and must not leave an
    // empty file under the take's name.
    EXPECT_FALSE(Write(*engine, dir / "none.wav", true, 2, 24, false, nullptr, {7})) << "no block of the run";
    EXPECT_FALSE(fs::exists(dir / "none.wav"));
}

// Reads the raw chunks of a 16-bit mono file, so that chunk order, sizes and field values are
// checked directly and not through a reader that might tolerate errors.
TEST(VariationTake, ChunksFormatAndDescriptionCut) {
    TempDir dir;
    auto engine = EngineWith({{0, 0.0f, 0.25f, 0.2f}}, 44100);
    // The start has 28 characters and a phrase adds 8, so the loop ends at 300, more than the bext
    // description can hold. The separators lie at 28 + 8k, and the last one within 255 characters
    // is at 252, after 28 phrases.
    std::string description = "Quorvane variation, DOORWood";
    while (description.size() < 300) description += ", Phrase";
    const std::string ixml = "<?xml version=\"1.0\"?>\n<BWFXML>odd</BWFXML>\n";  // odd length: a pad byte follows
    ASSERT_EQ(ixml.size() % 2, 1u);
    ASSERT_TRUE(Write(*engine, dir / "t.wav", true, 1, 16, false, nullptr, {0}, description.c_str(), ixml.c_str()));
    const wav_chunks::WavFile wav = wav_chunks::ReadWav(dir / "t.wav");
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.Order(), "fmt ,bext,iXML,data");
    const wav_chunks::FmtFields fmt = wav_chunks::ReadFmt(wav);
    EXPECT_EQ(fmt.tag, 1);
    EXPECT_EQ(fmt.channels, 1);
    EXPECT_EQ(fmt.sampleRate, 44100u);
    EXPECT_EQ(fmt.bits, 16);
    const wav_chunks::BextRead bext = wav_chunks::ReadBext(wav);
    EXPECT_EQ(bext.version, 1);
    EXPECT_EQ(bext.originator, "Quorvane");
    EXPECT_EQ(bext.timeLow, 0u);
    EXPECT_EQ(bext.timeHigh, 0u);
    EXPECT_TRUE(bext.restZero);
    EXPECT_EQ(bext.size, 602u) << "no coding history";
    EXPECT_EQ(bext.description, CutBextDescription(description));
    EXPECT_LE(bext.description.size(), 255u);
    // The text that follows the cut in the full description must begin with a separator, which
    // proves that no phrase was split. An uncut description would fail here as well, as nothing
    // follows its end.
    EXPECT_EQ(description.compare(bext.description.size(), 2, ", "), 0) << "cut at a separator";
    const wav_chunks::Chunk* chunk = wav.Find("iXML");
    ASSERT_NE(chunk, nullptr);
    // The chunk's size field states the 43 bytes of the text without the pad byte. A size of 44
    // would hand readers a stray zero at the end of the XML.
    EXPECT_EQ(chunk->size, ixml.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wav.bytes.data() + chunk->offset), chunk->size), ixml);

    // An empty description and a null iXML text drop their chunks altogether instead of writing
    // empty ones.
    ASSERT_TRUE(Write(*engine, dir / "bare.wav", true, 2, 24, false, nullptr, {0}, "", nullptr));
    EXPECT_EQ(wav_chunks::ReadWav(dir / "bare.wav").Order(), "fmt ,data");
}

// Repeats the format and metadata checks with independent programs, so that a misreading shared by
// the writer and the test's own chunk reader cannot go unnoticed. A missing tool fails the test
// rather than skipping it.
TEST(VariationTake, ExternalReadersSeeFormatBextAndIXml) {
    ASSERT_TRUE(HaveTool("ffprobe") && HaveTool("exiftool")) << "ffprobe and exiftool come with scripts/setup";
    TempDir dir;
    // The category and subcategory are given in lower case on purpose: the iXML text is expected
    // to carry them as DOORS and WOOD, while the CatID keeps its mixed case.
    const VariationNaming naming = [] {
        VariationNaming n;
        n.description = "Quorvane variation, DOORWood, Barn Slam, Old rusty hinge, slow creak";
        n.keywords = "DOORWood, Barn, Slam, Old, Rusty, Hinge, Slow, Creak";
        n.catId = "DOORWood";
        n.category = "doors";
        n.subcategory = "wood";
        return n;
    }();
    const std::string ixml = BuildIXmlChunk(naming.description, naming.keywords, naming.catId, naming.category, naming.subcategory);
    const struct {
        int32_t rate;
        int32_t channels;
        int32_t bits;
        const char* codec;
    } formats[] = {{44100, 1, 16, "pcm_s16le"}, {48000, 2, 24, "pcm_s24le"}, {96000, 2, 16, "pcm_s16le"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(std::to_string(f.rate) + " Hz");
        auto engine = EngineWith({{0, 0.0f, 0.2f, 0.2f}}, f.rate);
        const std::string path = dir / ("take" + std::to_string(f.rate) + ".wav");
        ASSERT_TRUE(Write(*engine, path, true, f.channels, f.bits, false, nullptr, {0}, naming.description.c_str(), ixml.c_str()));

        const JsonValue probe = JsonParseDocument(
            RunTool("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of json", path));
        const JsonValue& stream = JsonArrayAt(JsonObjectGet(probe, "streams"), 0);
        EXPECT_EQ(std::string(JsonObjectGet(stream, "codec_name").text()), f.codec);
        EXPECT_EQ(JsonGetInt(JsonObjectGet(stream, "channels"), 0), f.channels);
        // ffprobe prints the sample rate as a JSON string but the channel count as a number, hence
        // the text comparison here and the integer one above.
        EXPECT_EQ(std::string(JsonObjectGet(stream, "sample_rate").text()), std::to_string(f.rate));

        if (f.rate != 44100) continue;  // one file is enough for the metadata
        // The -G1 option puts the group before the tag name, which tells the bext fields (RIFF:)
        // from the iXML ones (XML:). The output is an array with one object per file, so its size
        // must be 1.
        const std::string output = RunTool("exiftool -j -G1 -a", path);
        const JsonValue root = JsonParseDocument(output);
        ASSERT_EQ(JsonArraySize(root), 1) << output;
        const JsonValue& tags = JsonArrayAt(root, 0);
        EXPECT_EQ(std::string(JsonObjectGet(tags, "RIFF:Description").text()), naming.description) << output;
        EXPECT_EQ(std::string(JsonObjectGet(tags, "RIFF:Originator").text()), "Quorvane");
        EXPECT_EQ(JsonGetInt(JsonObjectGet(tags, "RIFF:BWFVersion"), -1), 1);
        EXPECT_EQ(JsonGetInt(JsonObjectGet(tags, "RIFF:TimeReference"), -1), 0);
        EXPECT_FALSE(JsonHasKey(tags, "RIFF:CodingHistory"));
        EXPECT_EQ(std::string(JsonObjectGet(tags, "XML:BwfxmlUserDescription").text()), naming.description) << output;
        EXPECT_EQ(std::string(JsonObjectGet(tags, "XML:BwfxmlUserKeywords").text()), naming.keywords);
        EXPECT_EQ(std::string(JsonObjectGet(tags, "XML:BwfxmlUserCatID").text()), "DOORWood");
        EXPECT_EQ(std::string(JsonObjectGet(tags, "XML:BwfxmlUserCategory").text()), "DOORS");
        EXPECT_EQ(std::string(JsonObjectGet(tags, "XML:BwfxmlUserSubCategory").text()), "WOOD");
    }
}

// ---- The job on a built project ----

class VariationJob : public ::testing::Test {
protected:
    // The default run covers events 0 to 2 of the built project and leaves out its later event.
    // The final argument asks for two channels, which the first test below confirms in the files.
    void Ask(const std::string& name, int32_t count, std::set<int32_t> events = {0, 1, 2}) {
        variation_test::AskForVariations(name, count, std::move(events), 2);
    }

    // A folder that cannot be opened gives an empty list, not an exception. The names are sorted
    // because directory order is unspecified and the tests compare whole lists.
    std::vector<std::string> Files(const std::string& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The project is built from dir, and members are initialized in the order of declaration, so
    // dir has to stay first. It is also destroyed last, after the project that uses it.
    TempDir dir;
    BuiltProject project{dir};
};

// Compares the saved project text, the stable layer count and the number of results before and
// after a run, since the run makes its takes from the same global project that the user is
// editing.
TEST_F(VariationJob, WritesNumberedTakesAndLeavesTheProjectAsItWas) {
    const std::string before = project.FileText("before.qvproj");
    const int32_t stableBefore = GetProject().stableLayerCount.load();
    const size_t layersBefore = GetProject().results.size();
    ASSERT_GT(layersBefore, 3u);

    // The small library gives only a few different takes: what it cannot vary is not written again.
    event_build_test::FixedBuildClock clock(5150);
    // The folder's path is already known after the request, but the folder itself is made only by
    // the job.
    Ask("door", 3);
    AppState& app = GetAppState();
    EXPECT_EQ(app.variationFolder, dir.path() + "/film/Variations/door");
    ExportVariationsJob();
    EXPECT_TRUE(fs::is_directory(app.variationFolder)) << "the run made its folder";
    EXPECT_EQ(app.variationResultError, "");
    EXPECT_TRUE(app.busyJob.done.load());
    EXPECT_EQ(app.variationResultAsked, 3);
    ASSERT_GE(app.variationResultCount, 2);
    // A take that only repeated an earlier one is counted and not written, so written and repeated
    // takes add up to the three asked for. The split between them is left open, with at least two
    // written.
    EXPECT_EQ(app.variationResultCount + app.variationResultRepeats, 3);
    EXPECT_EQ(app.variationResultPath, app.variationFolder + "/door_01.wav");
    std::vector<std::string> numbered;
    // Built from the result count, so a skipped repeat must not leave a hole: two written takes
    // are door_01 and door_02, never door_01 and door_03. The fixed zero holds for up to nine
    // takes.
    for (int32_t n = 1; n <= app.variationResultCount; ++n) numbered.push_back("door_0" + std::to_string(n) + ".wav");
    EXPECT_EQ(Files(app.variationFolder), numbered) << "numbered without gaps";

    std::vector<Take> takes;
    for (const std::string& name : Files(app.variationFolder)) {
        takes.push_back(ReadTake(app.variationFolder + "/" + name));
        const Take& take = takes.back();
        EXPECT_EQ(take.rate, 48000);
        EXPECT_EQ(take.channels, 2);
        EXPECT_EQ(take.subtype, SF_FORMAT_PCM_24);
        EXPECT_NEAR(take.Peak(), kTarget, 2 * kLsb24) << name;
        // The run spans the Spot's start (1.0 s) to the Clip's end; the event outside the run (9 s) is not in it.
        EXPECT_GT(take.frames, 48000 * 5);
        EXPECT_LT(take.frames, 48000 * 8);
        // The newest take is the last element, so the bound earlier + 1 keeps it from being
        // compared with itself.
        for (size_t earlier = 0; earlier + 1 < takes.size(); ++earlier) {
            EXPECT_NE(takes[earlier].samples, take.samples) << name << " repeats an earlier take";
        }
    }
    const wav_chunks::BextRead bext = wav_chunks::ReadBext(wav_chunks::ReadWav(app.variationFolder + "/door_01.wav"));
    EXPECT_EQ(bext.description.rfind("Quorvane variation", 0), 0u) << bext.description;

    EXPECT_EQ(project.FileText("after.qvproj"), before) << "the project's layers are exactly as before the run";
    EXPECT_EQ(GetProject().stableLayerCount.load(), stableBefore);
    EXPECT_EQ(GetProject().results.size(), layersBefore);
}

TEST_F(VariationJob, UcsNamesReverbEndingsAndTheTakeDescription) {
    Ask("hinge", 1, {1});
    AppState& app = GetAppState();
    app.varNameStyle = 1;
    app.varReverb = true;
    GetAudioEngine().reverb.enabled = false;  // asked but disabled: the endings stay, no tail
    ExportVariationsJob();
    // The engine is shared by the whole test process. The switch is set back before the first
    // ASSERT, because a failing ASSERT returns at once and would leave the reverb off for later
    // tests.
    GetAudioEngine().reverb.enabled = true;
    ASSERT_EQ(app.variationResultCount, 1);
    const std::string file = fs::path(app.variationResultPath).filename().string();
    EXPECT_NE(file.find("_Reverb_QV_01.wav"), std::string::npos) << file;
    const wav_chunks::WavFile wav = wav_chunks::ReadWav(app.variationResultPath);
    const std::string description = wav_chunks::ReadBext(wav).description;
    // Takes the last eight characters, the length of the expected ending. A description shorter
    // than that would make substr throw.
    EXPECT_EQ(description.substr(description.size() - 8), ", Reverb") << description;
    const wav_chunks::Chunk* ixml = wav.Find("iXML");
    ASSERT_NE(ixml, nullptr);
    const std::string text(reinterpret_cast<const char*>(wav.bytes.data() + ixml->offset), ixml->size);
    EXPECT_NE(text.find("Reverb</Keywords>"), std::string::npos) << text;
}

// A run with nothing but the Clip has nothing to vary, and here equal takes are written as asked
// instead of being dropped as repeats: both files exist and hold the same samples.
TEST_F(VariationJob, ClipOnlyRunsGiveIdenticalTakes) {
    Ask("clip", 2, {2});
    ExportVariationsJob();
    AppState& app = GetAppState();
    ASSERT_EQ(app.variationResultCount, 2);
    const Take a = ReadTake(app.variationFolder + "/clip_01.wav");
    const Take b = ReadTake(app.variationFolder + "/clip_02.wav");
    ASSERT_GT(a.frames, 0);
    EXPECT_EQ(a.samples, b.samples);
}

TEST_F(VariationJob, CancelBetweenTakesKeepsWhatWasWrittenAndTheLayers) {
    const std::string before = project.FileText("before.qvproj");
    Ask("cancel", 60);
    AppState& app = GetAppState();
    std::thread job(ExportVariationsJob);
    // Waits for the progress of one take in sixty, about 0.017, so that the cancel arrives with
    // something already written. Checking done as well keeps the loop from spinning for ever if
    // the job ends early.
    while (app.busyJob.progress.load() < 1.0f / 60.0f && !app.busyJob.done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    app.busyJob.cancel.store(true);
    // The result fields are plain values written by the job's thread, so they are read only after
    // the join.
    job.join();
    EXPECT_GE(app.variationResultCount, 1);
    EXPECT_LT(app.variationResultCount, 60);
    EXPECT_EQ(app.variationResultAsked, 60);
    // The folder must hold exactly the counted takes, so a take interrupted by the cancel may not
    // leave a file of its own.
    EXPECT_EQ(static_cast<int32_t>(Files(app.variationFolder).size()), app.variationResultCount);
    EXPECT_EQ(project.FileText("after.qvproj"), before);
}

// The baseline is an autosave made before the run. Autosaves made while the job is working must
// give the same text at the same backup path, although the job is building other layers at that
// moment.
TEST_F(VariationJob, AnAutosaveDuringARunWritesTheOriginalLayers) {
    AppState& app = GetAppState();
    const std::string projectPath = app.projectPath;
    const std::string backup = dir.path() + "/film/Backups/film.backup1.qvproj";
    ASSERT_TRUE(AutoSaveProject(projectPath));
    const std::string before = ReadText(backup);
    ASSERT_FALSE(before.empty());

    Ask("save", 8);
    std::atomic<bool> running{true};
    std::thread job([&running] {
        ExportVariationsJob();
        running.store(false);
    });
    int32_t saves = 0;
    while (running.load()) {
        // Progress above zero shows that the run is under way. Three saves are enough, after which
        // the loop only waits for the job to end.
        if (app.busyJob.progress.load() > 0.0f && saves < 3) {
            ASSERT_TRUE(AutoSaveProject(projectPath));
            EXPECT_EQ(ReadText(backup), before) << "autosave " << saves;
            ++saves;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    job.join();
    // If the run finished before a save could be made, the comparison above never took place, and
    // the test must not pass on that.
    EXPECT_GT(saves, 0);
}

// A link planted where the run makes its folders is not written through: nothing lands where it points,
// and the run says why it wrote nothing.
TEST_F(VariationJob, ALinkAtVariationsOrAtTheRunsFolderIsNotWrittenThrough) {
    struct Case {
        const char* at;  // the link's place, below the project's folder
        const char* cause;
    };
    const Case cases[] = {
        {"Variations", "folder \"Variations\" is a link, not written through"},
        {"Variations/door", "folder \"door\" is a link, not written through"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        const fs::path variations = fs::path(dir.path()) / "film" / "Variations";
        std::error_code ignored;
        // remove_all deletes a link itself and does not follow it, so clearing up after the
        // previous case cannot touch the folder it points to.
        fs::remove_all(variations, ignored);
        const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
        fs::remove_all(elsewhere, ignored);
        fs::create_directories(elsewhere);
        // The link takes the place of Variations in the first case, so nothing may exist there. In
        // the second it lies inside Variations, which must then be a real folder.
        if (std::string(c.at) != "Variations") fs::create_directories(variations);
        fs::create_directory_symlink(elsewhere, fs::path(dir.path()) / "film" / c.at);

        Ask("door", 2);
        ExportVariationsJob();
        AppState& app = GetAppState();
        EXPECT_TRUE(app.busyJob.done.load());
        EXPECT_EQ(app.variationResultCount, 0);
        EXPECT_EQ(app.variationResultAsked, 2) << "the shell is told of the run";
        EXPECT_EQ(app.variationResultError, c.cause);
        EXPECT_TRUE(app.variationResultPath.empty());
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written where the link points";
        EXPECT_TRUE(fs::is_symlink(fs::path(dir.path()) / "film" / c.at)) << "the link is left as it was";
        fs::remove(fs::path(dir.path()) / "film" / c.at, ignored);
    }
}

// A run whose takes cannot be written (here every file stops at a file-size limit, as on a full disk) keeps
// the takes of the earlier run byte for byte, names the first take that failed and why, and removes the
// temporary file that a writer killed part-way through an earlier take left.
TEST_F(VariationJob, AFailedRunKeepsTheEarlierTakesAndSaysWhy) {
    AppState& app = GetAppState();
    Ask("door", 2);
    ExportVariationsJob();
    ASSERT_GE(app.variationResultCount, 1);
    const std::string folder = app.variationFolder;
    std::map<std::string, std::string> before;
    for (const std::string& name : Files(folder)) before[name] = ReadText(folder + "/" + name);
    ASSERT_EQ(before.count("door_01.wav"), 1u);

    // Flushed before the fork so that the child does not inherit buffered output and print it a
    // second time.
    std::fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        signal(SIGXFSZ, SIG_DFL);
        // Two seconds of stereo 24-bit sound are about 576,000 bytes, so the default action of
        // SIGXFSZ ends the child after roughly a sixth of the file. Should the write return after
        // all, _exit skips the fixture's destructors, which belong to the parent.
        const struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto engine = EngineWith({{0, 0.0f, 2.0f, 0.2f}});
        Write(*engine, folder + "/door_01.wav", true);
        _exit(0);  // not reached: the write past the limit ends the process
    }
    ASSERT_GT(writer, 0);
    int status = 0;
    // The wait also reaps the child, so the next run meets a temporary file whose process no
    // longer exists.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    ASSERT_EQ(Files(folder).size(), before.size() + 1) << "the killed writer left its temporary file";

    struct rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // This time the limit applies to the test process itself. With the signal ignored, a write
    // past the limit fails with an error that the job can report, instead of killing the test.
    const auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so lowering that too would make the restore below fail and leave later tests unable to write
    // large files.
    const struct rlimit limit = {100000, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Ask("door", 2);
    ExportVariationsJob();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);

    EXPECT_EQ(app.variationResultCount, 0);
    EXPECT_EQ(app.variationResultAsked, 2);
    EXPECT_EQ(app.variationResultError, "2 takes could not be written, the first \"door_01.wav\": file too large");
    std::map<std::string, std::string> after;
    for (const std::string& name : Files(folder)) after[name] = ReadText(folder + "/" + name);
    // Comparing the maps covers names and contents at once: a changed take, a missing one or a
    // leftover temporary file of either writer would make them differ.
    EXPECT_TRUE(after == before) << "the earlier takes are as they were, and nothing else is left";
}

TEST_F(VariationJob, ARequestWithoutEventsWritesAndShowsNothing) {
    Ask("empty", 3, {});
    ExportVariationsJob();
    AppState& app = GetAppState();
    EXPECT_TRUE(app.busyJob.done.load());
    // Zero asked takes sets this apart from a run that failed: the refused link above still
    // reports the two takes asked for. The job is marked done all the same, so nothing is left
    // waiting for it.
    EXPECT_EQ(app.variationResultAsked, 0);
    EXPECT_TRUE(app.variationResultPath.empty());
}

}  // namespace
