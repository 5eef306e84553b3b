// Next sound for one layer: refusals that leave the layer and its history alone, the repeat rule, the
// history limit, the placement of the new sound per kind, the narrowing to similar sounds and the
// repeatable draw. Library records are made by hand; the files that must be read are written here.

#include "builder/NextLayerSound.h"

#include <sndfile.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/SoundMeasures.h"
#include "builder/BuildRandom.h"
#include "builder/LayerShaping.h"
#include "library/LibraryRecords.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "ScoringFixtures.h"
#include "support/TempDir.h"

using scoring_test::FileForWeight;

namespace {

// Draws new sounds for single layers of hand-built projects and checks which file, source part,
// placement, pitch and history come out. The fixture installs TestClock as the build clock, so a
// test sets gClock before a call to choose and repeat a draw. Library records come first, then an
// event, then a layer on it, because a layer takes its start from its event. Two tests write real
// burst files where segments have to be found in the samples. The last test leaves the project out
// and ranks records by distance directly.
uint32_t gClock = 0;
uint32_t TestClock() { return gClock; }

// A mono 48 kHz file of `seconds` whose noise bursts of `burst` seconds start at `starts`; silence between.
void WriteBursts(const std::string& path, float seconds, const std::vector<float>& starts, float burst) {
    // The header asks for 16-bit PCM while the samples are floats; libsndfile converts them on
    // writing.
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> samples(static_cast<size_t>(seconds * 48000.0f), 0.0f);
    // The noise state starts from the same value on each call, so the same arguments give the same
    // samples.
    uint32_t x = 1;
    for (const float s : starts) {
        const auto a = static_cast<size_t>(s * 48000.0f);
        // The end is held to the file's length, so a burst near the end is cut instead of writing
        // past the buffer. A burst at 10.2 s lasting 1.6 s ends at 11.8 s and fits whole in a 12 s
        // file.
        const auto b = std::min(samples.size(), static_cast<size_t>((s + burst) * 48000.0f));
        for (size_t i = a; i < b; ++i) samples[i] = 0.6f * (NextBuildRandom(x) * 2.0f - 1.0f);
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// Holds one project and one library per test. Tests that loop over cases replace the project, but
// the library stays, so a case that needs other files must clear it first.
class NextLayerSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetBuildClock(&TestClock);
        gClock = 1000;
        // Measurements kept from an earlier test must not answer for this test's files.
        ClearSegmentMeasureCache();
        libraries.resize(1);
        libraries[0].name = "lib";
    }
    void TearDown() override {
        // Taking the clock out again keeps later tests in the same program from drawing on gClock.
        SetBuildClock(nullptr);
        ClearSegmentMeasureCache();
    }

    // The record gets the path "/lib/<stem>.wav", which need not exist on disk. The returned
    // reference is good only until the next AddFile, which may move the vector's elements; tests
    // with a real file overwrite path and duration through it at once.
    LibraryFile& AddFile(const std::string& stem, float weight = 0.5f) {
        libraries[0].files.push_back(FileForWeight(stem, weight));
        return libraries[0].files.back();
    }
    int32_t AddEventOf(int32_t kind, float time, float duration) {
        const int32_t e = AddEvent(*project, time, kind, 0.5f);
        project->events[static_cast<size_t>(e)].duration = duration;
        // With no sync offset, the time limits in the tests can be counted from the event's time
        // alone.
        project->events[static_cast<size_t>(e)].syncOffset = 0.0f;
        return e;
    }
    // The event index must be valid here, since its time is read; a stale index has to be set
    // afterwards. An index is returned, not a reference, because adding more layers may move the
    // earlier ones.
    int32_t AddLayer(int32_t event, const std::string& path, int32_t procMode = 0) {
        LayerResult layer;
        layer.eventIdx = event;
        layer.filepath = path;
        layer.name = "current";
        layer.weight = 0.5f;
        layer.procMode = procMode;
        layer.startTime = project->events[static_cast<size_t>(event)].time;
        layer.duration = 1.0f;
        layer.sourceDuration = 1.0f;
        project->results.push_back(layer);
        return static_cast<int32_t>(project->results.size()) - 1;
    }
    LayerResult& Layer(int32_t index) { return project->results[static_cast<size_t>(index)]; }

    std::unique_ptr<Project> project = std::make_unique<Project>();
    std::vector<LibraryIndex> libraries;
};

}  // namespace

TEST_F(NextLayerSoundTest, RefusalsLeaveTheLayerItsHistoryAndTheCountersAlone) {
    struct Case {
        const char* name;
        int32_t procMode;
        int32_t eventShift;  // added to the layer's event index
        int32_t indexShift;  // added to the layer index asked for
        bool emptyLibrary;
        bool othersUseEveryFile;
    };
    const Case cases[] = {
        {"Alloy layer", 3, 0, 0, false, false},
        {"stale event index", 0, 4, 0, false, false},
        {"layer index outside the list", 0, 0, 3, false, false},
        {"negative layer index", 0, 0, -10, false, false},
        {"no candidates", 0, 0, 0, true, false},
        {"every scored sound is used by another layer and the current file is not scored", 0, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        project = std::make_unique<Project>();
        libraries[0].files.clear();
        if (!c.emptyLibrary) {
            AddFile("a");
            AddFile("b");
        }
        const int32_t e = AddEventOf(kKindSpot, 2.0f, 1.0f);
        // The path lies outside the library, so the current file is not among the scored ones.
        const int32_t L = AddLayer(e, "/elsewhere/current.wav", c.procMode);
        Layer(L).history.resize(3);
        Layer(L).history[1].name = "earlier";
        // Shifted only after AddLayer has read the event. The project has one event, so index 0 +
        // 4 points past the list.
        Layer(L).eventIdx += c.eventShift;
        if (c.othersUseEveryFile) {
            AddLayer(e, "/lib/a.wav");
            AddLayer(e, "/lib/b.wav");
        }
        // Copied after the history and the event index were altered, so the comparison covers
        // exactly the state the call was given.
        const LayerResult before = Layer(L);
        EXPECT_FALSE(NextLayerSound(*project, L + c.indexShift, libraries));
        EXPECT_TRUE(SameLayer(Layer(L), before));
        EXPECT_EQ(project->pickCounter, 0);
        EXPECT_EQ(project->buildCounter, 0);
    }
}

TEST_F(NextLayerSoundTest, TheCurrentFileKeepsOnePercentOfItsScore) {
    AddFile("a");
    const int32_t e = AddEventOf(kKindScatter, 2.0f, 1.0f);
    const int32_t L = AddLayer(e, "/lib/a.wav");
    // Alone, it comes back.
    ASSERT_TRUE(NextLayerSound(*project, L, libraries));
    // A lowered score is still above zero: with no rival the current file is drawn, and the call
    // counts as a success rather than a refusal.
    EXPECT_EQ(Layer(L).filepath, "/lib/a.wav");
    EXPECT_EQ(project->pickCounter, 1);
    EXPECT_EQ(project->buildCounter, 1);

    // Beside an equally good file it comes back about once in a hundred and one draws.
    AddFile("b");
    int32_t again = 0;
    constexpr int32_t kDraws = 300;
    for (int32_t i = 0; i < kDraws; ++i) {
        gClock = static_cast<uint32_t>(i) * 7919u;
        // A successful draw may have moved the layer to b, so a is put back to make it the current
        // file for each draw.
        Layer(L).filepath = "/lib/a.wav";
        ASSERT_TRUE(NextLayerSound(*project, L, libraries));
        if (Layer(L).filepath == "/lib/a.wav") ++again;
    }
    // The chance is 0.01 / 1.01, so 300 draws give about 3 returns. Twelve leaves room for luck,
    // yet an even choice, at about 150, fails clearly.
    EXPECT_LE(again, 12);
}

TEST_F(NextLayerSoundTest, ATakeThisLayerPlaysIsAlmostNeverDrawnAgain) {
    TempDir dir;
    const std::string path = dir / "takes.wav";
    WriteBursts(path, 6.0f, {0.5f, 2.5f, 4.5f}, 0.5f);
    LibraryFile& file = AddFile("takes");
    // The segments are found in the samples, so the record must point at the written file and give
    // its true length.
    file.path = path;
    file.duration = 6.0f;
    const int32_t e = AddEventOf(kKindSpot, 3.0f, 0.6f);
    const int32_t L = AddLayer(e, path);
    int32_t sameTake = 0;
    constexpr int32_t kDraws = 40;
    for (int32_t i = 0; i < kDraws; ++i) {
        gClock = 31u * static_cast<uint32_t>(i);
        Layer(L).filepath = path;
        // The source part from 2.4 s to 3.2 s encloses the burst from 2.5 s to 3.0 s.
        Layer(L).sourceOffset = 2.4f;  // the second take
        Layer(L).sourceDuration = 0.8f;
        ASSERT_TRUE(NextLayerSound(*project, L, libraries));
        ASSERT_EQ(Layer(L).filepath, path);
        const float a = Layer(L).sourceOffset;
        const float b = a + Layer(L).sourceDuration;
        // Measures the overlap with the second burst. A part from 2.4 s to 3.2 s overlaps by 3.0 -
        // 2.5 = 0.5 s and counts; one starting at 4.4 s gives 3.0 - 4.4 = -1.4 and does not. Up to
        // 30 ms of contact is let pass.
        if (std::min(b, 3.0f) - std::max(a, 2.5f) > 0.03f) ++sameTake;
    }
    // An even choice among three takes would repeat the second about 13 times in 40.
    EXPECT_LE(sameTake, 3) << "of " << kDraws;
}

TEST_F(NextLayerSoundTest, TheHistoryKeepsTwentyAndDropsWhatFollowsTheShownEntry) {
    struct Case {
        int32_t entries;
        int32_t shown;  // -1 live
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {20, -1, [] {
             // Starts at 1: with 20 entries already there, adding the live sound pushes out the
             // oldest, h0, and leaves h1 to h19 plus "live".
             std::vector<std::string> names;
             for (int i = 1; i < 20; ++i) names.push_back("h" + std::to_string(i));
             names.push_back("live");
             return names;
         }()},
        {10, 3, {"h0", "h1", "h2", "h3"}},
    };
    AddFile("a");
    AddFile("b");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        project = std::make_unique<Project>();
        const int32_t e = AddEventOf(kKindSpot, 2.0f, 1.0f);
        const int32_t L = AddLayer(e, "/lib/a.wav");
        for (int i = 0; i < c.entries; ++i) {
            LayerHistoryEntry entry;
            entry.name = "h" + std::to_string(i);
            entry.filepath = "/lib/a.wav";
            Layer(L).history.push_back(entry);
        }
        // While an entry is shown, the layer's sound is already in the history. With 3 shown of
        // ten, h4 to h9 go and nothing is added, which leaves four.
        Layer(L).historyIndex = c.shown;
        Layer(L).name = c.shown >= 0 ? "h" + std::to_string(c.shown) : "live";
        ASSERT_TRUE(NextLayerSound(*project, L, libraries));
        std::vector<std::string> names;
        for (const LayerHistoryEntry& entry : Layer(L).history) names.push_back(entry.name);
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(Layer(L).historyIndex, -1);
        // The clock stays at 1000, so the draw is repeatable; a is the current file and keeps only
        // a hundredth of its score, and b wins.
        EXPECT_EQ(Layer(L).name, "b");
    }
}

TEST_F(NextLayerSoundTest, ASpotLayerEndsSoonAfterItsEventWhateverTheFileLength) {
    TempDir dir;
    const std::string path = dir / "long.wav";
    WriteBursts(path, 12.0f, {0.2f, 2.2f, 4.2f, 6.2f, 8.2f, 10.2f}, 1.6f);
    LibraryFile& file = AddFile("long");
    file.path = path;
    file.duration = 12.0f;
    const float t = TransientScore(file);
    // The file is longer than each event, so the layer's length has to come from the event and not
    // from the file.
    for (const float duration : {0.3f, 1.5f, 8.0f}) {
        SCOPED_TRACE(duration);
        project = std::make_unique<Project>();
        const int32_t e = AddEventOf(kKindSpot, 5.0f, duration);
        const int32_t L = AddLayer(e, "/elsewhere/old.wav");
        ASSERT_TRUE(NextLayerSound(*project, L, libraries));
        const LayerResult& layer = Layer(L);
        // The allowance before and after the event grows with its length up to a cap: 0.15 * 0.3 =
        // 0.045 and 0.15 * 1.5 = 0.225 are used as they are, while 0.15 * 8 = 1.2 is held to 1.
        // The transient score t then scales that part.
        const float pre = 0.12f + std::min(1.0f, 0.15f * duration) * t;
        EXPECT_EQ(layer.filepath, path);
        EXPECT_LE(layer.startTime + layer.duration, 5.0f + duration + pre + 1e-4f);
        EXPECT_GE(layer.startTime, 5.0f - pre - 1e-4f);
        EXPECT_LE(layer.fadeIn + layer.fadeOut, layer.duration);
        EXPECT_FALSE(layer.muted);
    }
}

TEST_F(NextLayerSoundTest, AFillLayerKeepsItsPlaceAndFadesAndForgetsTheOldChunkPlan) {
    LibraryFile& b = AddFile("b", 0.5f);
    b.duration = 14.0f;
    const int32_t e = AddEventOf(kKindFill, 0.0f, 10.0f);
    const int32_t L = AddLayer(e, "/elsewhere/bed.wav", 1);
    LayerResult& layer = Layer(L);
    layer.startTime = 1.0f;
    layer.duration = 8.0f;
    layer.fadeIn = 0.7f;
    layer.fadeOut = 0.9f;
    layer.sourceOffset = 3.0f;
    layer.muted = true;
    layer.placeholder = true;  // the old source did not decode
    layer.unreadable = true;
    // The plan's positions belong to the old file; kept, they would be applied to a sound they
    // were not made for.
    layer.fillChunks = {{0, 48000, 0}, {96000, 48000, 4800}};
    ASSERT_TRUE(NextLayerSound(*project, L, libraries));
    EXPECT_EQ(layer.filepath, "/lib/b.wav");
    EXPECT_EQ(layer.name, "b");
    EXPECT_FLOAT_EQ(layer.startTime, 1.0f);
    EXPECT_FLOAT_EQ(layer.duration, 8.0f);
    EXPECT_FLOAT_EQ(layer.fadeIn, 0.7f);
    EXPECT_FLOAT_EQ(layer.fadeOut, 0.9f);
    EXPECT_FLOAT_EQ(layer.sourceOffset, 0.0f);
    // The whole 14 s of the new file become the source, although the layer itself still lasts 8 s.
    EXPECT_FLOAT_EQ(layer.sourceDuration, 14.0f);
    EXPECT_TRUE(layer.fillChunks.empty());
    EXPECT_FALSE(layer.muted);
    EXPECT_FALSE(layer.placeholder);
    EXPECT_FALSE(layer.unreadable);
    ASSERT_EQ(layer.history.size(), 1u);
    EXPECT_EQ(layer.history[0].filepath, "/elsewhere/bed.wav");
    // The history must keep the old offset, since the layer's own has just been set to 0.
    EXPECT_FLOAT_EQ(layer.history[0].sourceOffset, 3.0f);
}

TEST_F(NextLayerSoundTest, APitchVariationReplacesTheLastOneInsteadOfAddingUp) {
    AddFile("a");
    AddFile("b");
    const int32_t e = AddEventOf(kKindScatter, 2.0f, 1.0f);
    project->events[static_cast<size_t>(e)].pitchVariation = 0.5f;
    const int32_t L = AddLayer(e, "/lib/a.wav");
    Layer(L).pitchShift = 2.0f;  // a scale snap of 2 semitones
    std::set<float> shifts;
    for (uint32_t i = 0; i < 8; ++i) {
        gClock = 100u + i;
        ASSERT_TRUE(NextLayerSound(*project, L, libraries));
        EXPECT_LE(std::fabs(Layer(L).pitchVarShift), 12.0f);
        // The old variation has to come off before the new one goes on. With variations of 3 and
        // then -1, the shift goes from 5 to 1; adding up would give 4.
        EXPECT_NEAR(Layer(L).pitchShift, 2.0f + Layer(L).pitchVarShift, 1e-4f);
        shifts.insert(Layer(L).pitchVarShift);
    }
    // Guards against a variation that stays fixed, which would pass both checks above.
    EXPECT_GT(shifts.size(), 4u);
}

TEST_F(NextLayerSoundTest, TheSameClockGivesTheSameSoundAndOtherClocksOthers) {
    for (int i = 0; i < 6; ++i) AddFile("f" + std::to_string(i));
    auto draw = [&](uint32_t clock) {
        // A fresh project for each draw sets the counters and the history back, so the clock is
        // the only thing that differs between calls.
        project = std::make_unique<Project>();
        const int32_t e = AddEventOf(kKindBloom, 2.0f, 2.0f);
        const int32_t L = AddLayer(e, "/elsewhere/x.wav");
        gClock = clock;
        // A non-fatal check, because gtest's fatal ones cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(NextLayerSound(*project, L, libraries));
        return Layer(L);
    };
    const LayerResult first = draw(4242);
    const LayerResult second = draw(4242);
    EXPECT_EQ(first.filepath, second.filepath);
    EXPECT_EQ(first.sourceOffset, second.sourceOffset);
    EXPECT_EQ(first.startTime, second.startTime);
    EXPECT_EQ(first.duration, second.duration);
    EXPECT_EQ(first.fadeIn, second.fadeIn);
    std::set<std::string> files;
    for (uint32_t clock = 0; clock < 24; ++clock) files.insert(draw(clock * 977u).filepath);
    EXPECT_GE(files.size(), 3u);
}

TEST(FindSimilarSounds, TheReferenceAndItsFiveNearestWithinReach) {
    // Only the weight and the crest factor differ, so d = 2 Δweight² + (Δcrest / 20)².
    std::vector<LibraryFile> files;
    const struct {
        const char* stem;
        float weight;
        float crest;
    } specs[] = {
        {"far", 0.5f, 39.0f},    // d = 2.25
        {"w9", 0.9f, 9.0f},      // 0.32
        {"ref", 0.5f, 9.0f},
        {"w6", 0.6f, 9.0f},      // 0.02
        {"c29", 0.5f, 29.0f},    // 1.0
        {"w55", 0.55f, 9.0f},    // 0.005
        {"c20", 0.5f, 20.0f},    // 0.3025
        {"w1", 1.0f, 9.0f},      // 0.5
        {"edge", 0.5f, 33.49f},  // 1.4998
    };
    for (const auto& s : specs) {
        // The same stem and weight for each record keep the remaining descriptors equal; only the
        // two fields set below may add distance.
        files.push_back(FileForWeight("x", 0.5f));
        files.back().path = std::string("/lib/") + s.stem + ".wav";
        files.back().weight = s.weight;
        files.back().peakToRmsDb = s.crest;
    }
    std::vector<const LibraryFile*> candidates;
    // Pointers are taken once the vector is full, since growth would move the records.
    for (const LibraryFile& f : files) candidates.push_back(&f);

    // With no reference to measure from, the candidates come back whole and in their order.
    EXPECT_EQ(FindSimilarSounds(candidates, "/lib/unknown.wav"), candidates);
    std::vector<std::string> got;
    for (const LibraryFile* f : FindSimilarSounds(candidates, "/lib/ref.wav")) got.push_back(f->path);
    // Here the count does the cutting: c29 at 1.0 is nearer than "far" at 2.25 but comes sixth
    // after the reference.
    EXPECT_EQ(got, (std::vector<std::string>{"/lib/ref.wav", "/lib/w55.wav", "/lib/w6.wav", "/lib/c20.wav",
                                             "/lib/w9.wav", "/lib/w1.wav"}));
    // Seen from "far", only the loud-crested ones are within reach.
    got.clear();
    for (const LibraryFile* f : FindSimilarSounds(candidates, "/lib/far.wav")) got.push_back(f->path);
    // Here the reach does the cutting: edge is at about 0.08, c29 at 0.25 and c20 at 0.9025, while
    // ref is at 2.25 and is left out although there is room for two more.
    EXPECT_EQ(got, (std::vector<std::string>{"/lib/far.wav", "/lib/edge.wav", "/lib/c29.wav", "/lib/c20.wav"}));
    EXPECT_FLOAT_EQ(SoundDescriptorDistance(files[0], files[2]), 2.25f);
    EXPECT_EQ(SoundDescriptorDistance(files[2], files[2]), 0.0f);
}
