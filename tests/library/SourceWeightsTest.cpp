#include "library/SourceWeights.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "library/LibraryManager.h"
#include "library/LibraryRecords.h"
#include "library/SoundFileAnalysis.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "support/TempDir.h"

namespace {

// A mono float WAV of a sine at `hz`.
std::string WriteTone(const std::string& path, double hz, int64_t frames) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return path;
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        samples[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    }
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
    return path;
}

float MeasuredWeight(const std::string& path) {
    LibraryFile file;
    EXPECT_TRUE(AnalyseSoundFile(path, &file, nullptr)) << path;
    return std::clamp(file.weight, 0.0f, 1.0f);
}

LibraryFile Record(const std::string& path, const std::string& id, float weight) {
    LibraryFile file;
    file.path = path;
    file.fileId = id;
    file.weight = weight;
    return file;
}

Event ClipOn(const std::string& path, const std::string& id = {}) {
    Event event;
    event.shape = kKindClip;
    event.pinnedFile.Set(path);
    event.pinnedFileId = id;
    event.clipWeight = -1.0f;
    return event;
}

LayerResult LayerOf(int32_t eventIndex) {
    LayerResult layer;
    layer.eventIdx = eventIndex;
    layer.weight = 0.25f;
    return layer;
}

void WaitForAnalysis() {
    SourceWeightState& state = GetSourceWeightState();
    for (int i = 0; i < 2000 && state.busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(state.busy.load(), 0) << "the source analysis did not end";
}

class SourceWeights : public ::testing::Test {
protected:
    void SetUp() override { ResetSourceWeightsForTesting(); }
    void TearDown() override { ResetSourceWeightsForTesting(); }
};

}  // namespace

TEST_F(SourceWeights, RecordLookupByIdentityOrPathInLibraryOrder) {
    std::vector<LibraryIndex> libraries(2);
    libraries[0].files = {Record("/a/moved-away.wav", "00000000000000a1", 0.2f), Record("/a/plain.wav", "", 0.3f),
                          Record("/a/loud.wav", "", 1.7f)};
    libraries[1].files = {Record("/b/other.wav", "00000000000000a1", 0.9f), Record("/a/plain.wav", "", 0.8f),
                          Record("/b/only.wav", "00000000000000b2", -0.4f)};
    struct Case {
        const char* path;
        const char* id;
        float expected;
    };
    const Case cases[] = {
        {"/now/here.wav", "00000000000000a1", 0.2f},   // the identity wins over the path, first library first
        {"/a/plain.wav", "", 0.3f},                     // by path, first library first
        {"/a/plain.wav", "00000000000000ff", 0.3f},    // unknown identity, known path
        {"/a/loud.wav", "", 1.0f},                      // clamped
        {"/x/only.wav", "00000000000000b2", 0.0f},     // clamped, second library
        {"/x/none.wav", "", -1.0f},                     // no record: an empty identity matches no record without one
        {"", "", -1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(GetSourceWeight(c.path, c.id, &libraries), c.expected) << c.path << " " << c.id;
    }
    EXPECT_FLOAT_EQ(GetSourceWeight("/a/plain.wav", "", nullptr), -1.0f);
}

TEST_F(SourceWeights, AnalyseIfMissingMeasuresOnceAndShortFilesWeighHalf) {
    TempDir temp;
    const std::string bright = WriteTone(temp.path() + "/bright.wav", 5000.0, 48000);
    const std::string tiny = WriteTone(temp.path() + "/tiny.wav", 5000.0, 1000);
    std::vector<LibraryIndex> none;
    EXPECT_FLOAT_EQ(GetSourceWeight(bright, "", &none), -1.0f) << "off by default";
    const float measured = MeasuredWeight(bright);
    EXPECT_GT(measured, 0.6f);
    EXPECT_FLOAT_EQ(GetSourceWeight(bright, "", &none, true), measured);
    EXPECT_FLOAT_EQ(GetSourceWeight(tiny, "", &none, true), 0.5f);
    EXPECT_FLOAT_EQ(GetSourceWeight(temp.path() + "/absent.wav", "", &none, true), -1.0f);
    // Cached by key: the file may go, the measurement stays.
    std::filesystem::remove(bright);
    EXPECT_FLOAT_EQ(GetSourceWeight(bright, "", &none, true), measured);
}

TEST_F(SourceWeights, AClipOnALibraryFileTakesTheRecordWeightAtTheNextPoll) {
    LibraryManager manager;
    LibraryIndex library;
    library.files = {Record("/lib/rain.wav", "", 0.7f)};
    manager.libraries.push_back(library);
    Project project;
    project.events = {ClipOn("/lib/rain.wav")};
    project.results = {LayerOf(0)};
    AppState app;
    app.projectDirty = false;

    PollSourceAnalysis(project, app, manager, 10.0);
    EXPECT_FLOAT_EQ(project.events[0].clipWeight, 0.7f);
    EXPECT_FLOAT_EQ(project.results[0].weight, 0.7f);
    EXPECT_TRUE(app.projectDirty);
    EXPECT_EQ(GetSourceWeightState().busy.load(), 0) << "nothing to measure";

    // The next pass waits 2 s.
    project.events.push_back(ClipOn("/lib/rain.wav"));
    PollSourceAnalysis(project, app, manager, 11.0);
    EXPECT_FLOAT_EQ(project.events[1].clipWeight, -1.0f);
    PollSourceAnalysis(project, app, manager, 12.1);
    EXPECT_FLOAT_EQ(project.events[1].clipWeight, 0.7f);
}

TEST_F(SourceWeights, ABedWithFewerIdentitiesThanFilesLooksTheRestUpByPath) {
    TempDir temp;
    const std::string a = WriteTone(temp.path() + "/a.wav", 200.0, 4800);
    const std::string b = WriteTone(temp.path() + "/b.wav", 400.0, 4800);
    const std::string c = WriteTone(temp.path() + "/c.wav", 800.0, 4800);
    LibraryManager manager;
    LibraryIndex library;
    // The records of a and b are at their old paths; only their identities lead to them.
    library.files = {Record("/old/a.wav", "00000000000c0a01", 0.2f), Record("/old/b.wav", "00000000000c0a02", 0.3f),
                     Record(c, "", 0.4f)};
    manager.libraries.push_back(library);
    Project project;
    Event bed;
    bed.shape = kKindBed;
    bed.duration = 1.0f;
    bed.pinnedFiles = {a, b, c};
    bed.pinnedFileIds = {"00000000000c0a01", "00000000000c0a02"};
    project.events = {bed};
    AppState app;

    PollSourceAnalysis(project, app, manager, 5.0);
    const Event& polled = project.events[0];
    ASSERT_EQ(polled.bedLayerWeight.size(), 3u);
    EXPECT_FLOAT_EQ(polled.bedLayerWeight[0], 0.2f);
    EXPECT_FLOAT_EQ(polled.bedLayerWeight[1], 0.3f);
    EXPECT_FLOAT_EQ(polled.bedLayerWeight[2], 0.4f);
    EXPECT_TRUE(app.projectDirty);
    EXPECT_EQ(GetSourceWeightState().busy.load(), 0);
}

TEST_F(SourceWeights, TwoClipsOnOneNewFileRequestItOnceAndBothTakeTheMeasurement) {
    TempDir temp;
    const std::string tone = WriteTone(temp.path() + "/new.wav", 3000.0, 24000);
    const float expected = MeasuredWeight(tone);
    LibraryManager manager;  // no library knows the file
    Project project;
    project.events = {ClipOn(tone), ClipOn(tone), ClipOn(temp.path() + "/absent.wav")};
    project.results = {LayerOf(0), LayerOf(1), LayerOf(2)};
    AppState app;

    PollSourceAnalysis(project, app, manager, 3.0);
    SourceWeightState& state = GetSourceWeightState();
    EXPECT_EQ(state.RequestedSourceKeys.size(), 1u) << "one request per file; a missing file is not requested";
    EXPECT_FLOAT_EQ(project.events[0].clipWeight, -1.0f);
    WaitForAnalysis();
    {
        std::lock_guard<std::mutex> lock(state.resultsMutex);
        ASSERT_EQ(state.SourceWeightResults.size(), 1u);
    }
    PollSourceAnalysis(project, app, manager, 3.1);  // merged at once; the 2-s gate only holds the lookups
    EXPECT_FLOAT_EQ(project.events[0].clipWeight, expected);
    EXPECT_FLOAT_EQ(project.events[1].clipWeight, expected);
    EXPECT_FLOAT_EQ(project.results[0].weight, expected);
    EXPECT_FLOAT_EQ(project.results[1].weight, expected);
    EXPECT_FLOAT_EQ(project.events[2].clipWeight, -1.0f);
    EXPECT_FLOAT_EQ(project.results[2].weight, 0.25f);
    EXPECT_TRUE(app.projectDirty);

    // A later Clip on the same file takes the cached measurement without a new request.
    project.events.push_back(ClipOn(tone));
    PollSourceAnalysis(project, app, manager, 6.0);
    EXPECT_FLOAT_EQ(project.events[3].clipWeight, expected);
    EXPECT_EQ(state.busy.load(), 0);
}

TEST_F(SourceWeights, NothingChangesWhileABusyJobRuns) {
    TempDir temp;
    const std::string tone = WriteTone(temp.path() + "/job.wav", 1000.0, 24000);
    LibraryManager manager;
    Project project;
    project.events = {ClipOn(tone, "00000000000d0b01")};
    project.results = {LayerOf(0)};
    AppState app;
    app.projectDirty = false;
    SourceWeightState& state = GetSourceWeightState();
    {
        std::lock_guard<std::mutex> lock(state.resultsMutex);
        state.SourceWeightResults.push_back({"00000000000d0b01", 0.6f});
    }
    app.busyJob.busy.store(true);
    PollSourceAnalysis(project, app, manager, 4.0);
    EXPECT_FLOAT_EQ(project.events[0].clipWeight, -1.0f);
    EXPECT_FLOAT_EQ(project.results[0].weight, 0.25f);
    EXPECT_FALSE(app.projectDirty);
    EXPECT_TRUE(state.RequestedSourceKeys.empty()) << "no lookup pass while a job runs";
    EXPECT_EQ(state.busy.load(), 0);

    app.busyJob.busy.store(false);
    PollSourceAnalysis(project, app, manager, 4.1);
    EXPECT_FLOAT_EQ(project.events[0].clipWeight, 0.6f) << "the result waited for the job and matched by identity";
    EXPECT_FLOAT_EQ(project.results[0].weight, 0.6f);
    EXPECT_TRUE(app.projectDirty);
}

TEST_F(SourceWeights, TheWorkerStopsWhenCancelledAndWeighsUnreadableFilesHalf) {
    TempDir temp;
    const std::string tone = WriteTone(temp.path() + "/w.wav", 6000.0, 24000);
    SourceWeightState& state = GetSourceWeightState();
    state.busy.store(1);
    AnalyseSourcesWorker({{"k1", tone}, {"k2", temp.path() + "/not-a-sound.wav"}});
    EXPECT_EQ(state.busy.load(), 0);
    {
        std::lock_guard<std::mutex> lock(state.resultsMutex);
        ASSERT_EQ(state.SourceWeightResults.size(), 2u);
        EXPECT_FLOAT_EQ(state.SourceWeightResults[0].weight, MeasuredWeight(tone));
        EXPECT_FLOAT_EQ(state.SourceWeightResults[1].weight, 0.5f);
        state.SourceWeightResults.clear();
    }
    state.busy.store(1);
    state.cancel.store(1);
    AnalyseSourcesWorker({{"k3", tone}});
    EXPECT_EQ(state.busy.load(), 0);
    std::lock_guard<std::mutex> lock(state.resultsMutex);
    EXPECT_TRUE(state.SourceWeightResults.empty());
}

TEST_F(SourceWeights, AnOpenedProjectTurnsChangedOnlyWhenAWeightItLackedArrives) {
    // As the file left them: a Clip and a Bed whose second file has no layer while an unlisted file has
    // one. Only weights the file did not hold change the project; the polls otherwise leave it clean.
    TempDir temp;
    const std::string a = WriteTone(temp.path() + "/a.wav", 300.0, 4800);
    const std::string b = WriteTone(temp.path() + "/b.wav", 900.0, 4800);
    const std::string unlisted = WriteTone(temp.path() + "/unlisted.wav", 1500.0, 4800);
    struct Case {
        const char* name;
        float clipWeight;
        std::vector<float> bedWeights;
        bool changed;
    };
    const Case cases[] = {
        {"every weight held", 0.3f, {0.4f, 0.6f}, false},
        {"the Clip's weight unset", -1.0f, {0.4f, 0.6f}, true},
        {"a Bed file's weight unset", 0.3f, {0.4f, -1.0f}, true},
        {"a Bed file without a weight entry", 0.3f, {0.4f}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSourceWeightsForTesting();
        LibraryManager manager;  // no library knows the files: a lacking weight is measured
        Project project;
        project.events = {ClipOn(a)};
        project.events[0].clipWeight = c.clipWeight;
        Event bed;
        bed.shape = kKindBed;
        bed.duration = 1.0f;
        bed.hasPins = true;
        bed.pinnedFiles = {a, b};
        bed.bedLayerLoop = {0, 0};
        bed.bedLayerWeight = c.bedWeights;
        project.events.push_back(bed);
        LayerResult clipLayer = LayerOf(0);
        LayerResult bedLayer = LayerOf(1);
        bedLayer.filepath = unlisted;
        project.results = {clipLayer, bedLayer};
        const std::vector<LayerResult> opened = project.results;
        AppState app;
        app.projectDirty = false;

        // The poll at the open, the measurements, and the polls of the frames after.
        PollSourceAnalysis(project, app, manager, 1.0);
        WaitForAnalysis();
        for (double now : {1.1, 3.2, 5.3}) PollSourceAnalysis(project, app, manager, now);
        EXPECT_EQ(app.projectDirty, c.changed);
        EXPECT_GE(project.events[0].clipWeight, 0.0f);
        const std::vector<float>& weights = project.events[1].bedLayerWeight;
        ASSERT_EQ(weights.size(), 2u);
        EXPECT_GE(weights[0], 0.0f);
        EXPECT_GE(weights[1], 0.0f);
        if (!c.changed) {
            // Nothing was measured or reloaded: the layers are those of the file, the unlisted one too.
            EXPECT_TRUE(GetSourceWeightState().RequestedSourceKeys.empty());
            ASSERT_EQ(project.results.size(), opened.size());
            for (size_t i = 0; i < opened.size(); ++i) {
                EXPECT_EQ(project.results[i].filepath, opened[i].filepath);
                EXPECT_FLOAT_EQ(project.results[i].weight, opened[i].weight);
            }
        }
    }
}

TEST_F(SourceWeights, OnlyAWeightThatChangesWhatIsBuiltMakesTheProjectChanged) {
    // Measurements no event takes (the files of a project replaced since they were asked for) and a weight
    // of 0.5, the one an unset weight is built with (a short file measures so, and a Bed file's 0.5 reads
    // back from the project file as unset), leave the project unchanged; any other weight an unset one
    // takes, measured or from a library record, changes it.
    TempDir temp;
    const std::string tone = WriteTone(temp.path() + "/tone.wav", 900.0, 4800);
    const std::string tiny = WriteTone(temp.path() + "/tiny.wav", 900.0, 1000);
    const std::string other = WriteTone(temp.path() + "/other.wav", 300.0, 4800);
    ASSERT_NE(MeasuredWeight(tone), 0.5f);
    struct Case {
        const char* name;
        int32_t shape;        // the project's one event: a Clip, or a Bed of one file
        std::string file;
        float held;           // the event's weight as read (-1: none)
        float record;         // the weight of a library record of the file (-1: no library knows it)
        bool replacedFirst;   // a project on another file asked for its measurement and was replaced
        bool changed;
    };
    const Case cases[] = {
        {"a replaced project's measurement, a Clip", kKindClip, tone, 0.3f, -1.0f, true, false},
        {"a replaced project's measurement, a Bed", kKindBed, tone, 0.3f, -1.0f, true, false},
        {"a Clip on a short file", kKindClip, tiny, -1.0f, -1.0f, false, false},
        {"a Bed on a short file", kKindBed, tiny, -1.0f, -1.0f, false, false},
        {"a Clip whose record weighs 0.5", kKindClip, tone, -1.0f, 0.5f, false, false},
        {"a Bed whose record weighs 0.5", kKindBed, tone, -1.0f, 0.5f, false, false},
        {"a Clip measured", kKindClip, tone, -1.0f, -1.0f, false, true},
        {"a Bed measured", kKindBed, tone, -1.0f, -1.0f, false, true},
        {"a Bed whose record weighs 0.7", kKindBed, tone, -1.0f, 0.7f, false, true},
        {"a replaced project's measurement, then a Clip measured", kKindClip, tone, -1.0f, -1.0f, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSourceWeightsForTesting();
        LibraryManager manager;
        if (c.record >= 0.0f) {
            manager.libraries.emplace_back();
            manager.libraries.back().files = {Record(c.file, "", c.record)};
        }
        AppState app;
        SourceWeightState& state = GetSourceWeightState();
        if (c.replacedFirst) {
            Project replaced;
            replaced.events = {ClipOn(other)};
            PollSourceAnalysis(replaced, app, manager, 1.0);
            WaitForAnalysis();
            std::lock_guard<std::mutex> lock(state.resultsMutex);
            ASSERT_EQ(state.SourceWeightResults.size(), 1u) << "the replaced project's file was measured";
        }
        app.projectDirty = false;

        Project project;
        Event event;
        if (c.shape == kKindClip) {
            event = ClipOn(c.file);
            event.clipWeight = c.held;
        } else {
            event.shape = kKindBed;
            event.duration = 1.0f;
            event.hasPins = true;
            event.pinnedFiles = {c.file};
            event.bedLayerLoop = {0};
            event.bedLayerWeight = {c.held};
        }
        project.events = {event};
        LayerResult layer = LayerOf(0);
        layer.filepath = c.file;
        layer.weight = c.held < 0.0f ? 0.5f : c.held;  // as the open built it
        project.results = {layer};

        // The first pass after the open, the measurement, and the passes of the frames after.
        PollSourceAnalysis(project, app, manager, 3.0);
        WaitForAnalysis();
        for (double now : {3.1, 5.2, 7.3}) PollSourceAnalysis(project, app, manager, now);
        EXPECT_EQ(app.projectDirty, c.changed);
        const float weight =
            c.shape == kKindClip ? project.events[0].clipWeight : project.events[0].bedLayerWeight.at(0);
        if (c.held >= 0.0f) {
            EXPECT_FLOAT_EQ(weight, c.held) << "a held weight stays";
        } else {
            EXPECT_GE(weight, 0.0f) << "the unset weight was taken";
        }
        ASSERT_FALSE(project.results.empty());
        if (c.changed) {
            EXPECT_FLOAT_EQ(project.results[0].weight, weight) << "the layer takes the weight";
        } else {
            EXPECT_FLOAT_EQ(project.results[0].weight, layer.weight) << "the layer is built as before";
        }
        EXPECT_EQ(state.busy.load(), 0);
    }
}

TEST_F(SourceWeights, ABedFileWeighedHalfReadsBackUnsetAndReopensUnchanged) {
    // A Bed's short file weighs 0.5, which the project file holds as 0.5, the old "automatic" marker: read
    // back, the weight is unset and weighed again at every open, which leaves the reopened project
    // unchanged.
    TempDir temp;
    const std::string tiny = WriteTone(temp.path() + "/tiny.wav", 900.0, 1000);
    LibraryManager manager;
    Event bed;
    bed.shape = kKindBed;
    bed.duration = 1.0f;
    bed.hasPins = true;
    bed.pinnedFiles = {tiny};
    bed.bedLayerLoop = {0};
    bed.bedLayerWeight = {-1.0f};
    auto project = std::make_unique<Project>();
    project->events = {bed};
    AppState app;
    PollSourceAnalysis(*project, app, manager, 1.0);
    WaitForAnalysis();
    PollSourceAnalysis(*project, app, manager, 1.1);
    ASSERT_FLOAT_EQ(project->events[0].bedLayerWeight.at(0), 0.5f);
    ProjectSaveContext context;
    context.project = project.get();
    const std::string path = temp.path() + "/Bed/Bed.qvproj";
    ASSERT_TRUE(WriteProjectFile(path, context));

    // Opened in a new run: nothing measured yet.
    ResetSourceWeightsForTesting();
    auto reopened = std::make_unique<Project>();
    ASSERT_TRUE(ReadProjectFile(path, *reopened).ok);
    ASSERT_EQ(reopened->events.size(), 1u);
    EXPECT_FLOAT_EQ(reopened->events[0].bedLayerWeight.at(0), -1.0f) << "0.5 reads back unset";
    app.projectDirty = false;
    PollSourceAnalysis(*reopened, app, manager, 1.0);
    WaitForAnalysis();
    for (double now : {1.1, 3.2}) PollSourceAnalysis(*reopened, app, manager, now);
    EXPECT_FLOAT_EQ(reopened->events[0].bedLayerWeight.at(0), 0.5f) << "the weight the file holds";
    EXPECT_FALSE(app.projectDirty);
}

// The poll reads every event every two seconds: a pass with nothing to take writes no event, and one
// that takes a weight writes the events it weighs (and the Beds it settles after), so the undo tracking
// of the events survives it (a walk through the writable list would leave the next capture comparing
// every event).
TEST_F(SourceWeights, APollWritesOnlyTheEventsThatTakeAWeight) {
    LibraryManager manager;
    LibraryIndex library;
    library.files = {Record("/lib/rain.wav", "", 0.7f)};
    manager.libraries.push_back(library);
    Project project;
    Event weighed = ClipOn("/lib/rain.wav");
    weighed.clipWeight = 0.3f;
    Event bed;
    bed.shape = kKindBed;
    bed.pinnedFiles = {"/lib/rain.wav"};
    bed.bedLayerWeight = {0.6f};
    Event spot;
    spot.shape = kKindSpot;
    project.events = {weighed, bed, spot, ClipOn("/lib/rain.wav")};
    project.results = {LayerOf(0), LayerOf(3)};
    project.events.StartTracking(1);
    AppState app;
    const auto& events = std::as_const(project.events);

    PollSourceAnalysis(project, app, manager, 10.0);
    EXPECT_FLOAT_EQ(events[3].clipWeight, 0.7f);
    ASSERT_FALSE(project.events.IsUntracked());
    EXPECT_FALSE(project.events.Touched(0));
    EXPECT_FALSE(project.events.Touched(2));
    EXPECT_TRUE(project.events.Touched(3));

    project.events.StartTracking(2);
    PollSourceAnalysis(project, app, manager, 12.1);  // the next pass: every weight is set
    ASSERT_FALSE(project.events.IsUntracked());
    for (size_t e = 0; e < events.size(); ++e) EXPECT_FALSE(project.events.Touched(e)) << "event " << e;
}
