// Variation takes that would repeat an earlier take: over a library of short generated tones, three to a
// keyword, every take of a run differs from every other (a take whose draw repeats an earlier one is drawn
// again with a fresh salt); over a library with one sound to a keyword there is no other choice, and the
// run writes no duplicate and says how many distinct takes the library allowed and from how many sounds.

#include "presets/Variations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "audio/SoundFixtures.h"
#include "builder/EventBuildFixtures.h"
#include "builder/ScoringFixtures.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "presets/VariationFixtures.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr float kSeconds = 0.4f;  // every tone and every event: no slack for the source offset to vary

// A library "tones" of `perKeyword` tones for each of `keywordCount` keywords, each a plain sine of its own
// pitch, and a project of one Spot event per keyword of `eventKeywords`; the project file's folder is in
// `dir`.
void MakeTonesAndEvents(const TempDir& dir, int keywordCount, int perKeyword, int eventKeywords) {
    LibraryManager& library = GetLibraryManager();
    library.libraries.clear();
    LibraryIndex& index = library.libraries.emplace_back();
    index.name = "tones";
    index.folder = dir.path() + "/tones";
    fs::create_directories(index.folder);
    const char* keywords[] = {"door", "glass", "metal"};
    for (int k = 0; k < keywordCount; ++k) {
        for (int n = 0; n < perKeyword; ++n) {
            const std::string stem = std::string(keywords[k]) + " hit " + static_cast<char>('a' + n);
            LibraryFile file = scoring_test::FileForWeight(stem, 0.5f);
            file.path = index.folder + "/" + stem + ".wav";
            file.duration = kSeconds;
            file.sampleRate = 48000.0f;
            file.channels = 1;
            file.bitDepth = 32;
            file.frameCount = static_cast<int64_t>(kSeconds * 48000.0f);
            sound_fixtures::SoundSpec spec;
            spec.frames = file.frameCount;
            const double hz = 220.0 * std::pow(2.0, (3 * k + n) / 12.0);
            EXPECT_TRUE(sound_fixtures::WriteSound(file.path, spec, [hz](int64_t frame, int) {
                return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(frame) / 48000.0));
            }));
            index.files.push_back(std::move(file));
        }
    }
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    project.events.clear();
    project.results.clear();
    project.totalDuration = 10.0f;
    for (int k = 0; k < eventKeywords; ++k) {
        Event& event = project.events.emplace_back();
        event.shape = kKindSpot;
        event.time = 1.0f + 1.5f * static_cast<float>(k);
        event.duration = kSeconds;
        event.weightCenter = 0.5f;
        event.spread = 0.0f;
        event.keywords.Set(keywords[k]);
        FillCurve(event.weight, 0.5f);
        FillCurve(event.intensity, 0.5f);
    }
    GetAppState().projectPath = dir.path() + "/film/film.qvproj";
    fs::create_directories(dir.path() + "/film");
}

class VariationRepeats : public ::testing::Test {
protected:
    void TearDown() override {
        Project& project = GetProject();
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.events.clear();
            project.results.clear();
        }
        GetLibraryManager().libraries.clear();
        AppState& app = GetAppState();
        app.projectPath.clear();
        app.variationEvents.clear();
        app.variationResultPath.clear();
        app.variationResultAsked = 0;
        app.variationResultRepeats = 0;
        app.busyJob.cancel.store(false);
        app.busyJob.done.store(false);
        app.toastText.clear();
    }

    // Runs a variations job of `count` dry mono takes of the three events; returns the written files' bytes
    // by name.
    std::vector<std::pair<std::string, std::string>> Run(const std::string& name, int32_t count) {
        AppState& app = GetAppState();
        std::set<int32_t> all;
        for (int32_t e = 0; e < static_cast<int32_t>(GetProject().events.size()); ++e) all.insert(e);
        variation_test::AskForVariations(name, count, std::move(all), 1);
        ExportVariationsJob();
        EXPECT_TRUE(app.busyJob.done.load());
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : fs::directory_iterator(app.variationFolder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            files.emplace_back(entry.path().filename().string(),
                               std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    TempDir dir;
};

TEST_F(VariationRepeats, EightTakesOverThreeSoundsPerKeywordArePairwiseDifferent) {
    MakeTonesAndEvents(dir, 2, 3, 2);
    // A few clocks, so that the outcome does not rest on one lucky seed.
    for (const uint32_t seconds : {5150u, 777u, 123456u, 42u, 99999u, 31337u}) {
        SCOPED_TRACE(testing::Message() << "clock " << seconds);
        event_build_test::FixedBuildClock clock(seconds);
        const std::string name = "take" + std::to_string(seconds);
        const auto files = Run(name, 8);
        AppState& app = GetAppState();
        EXPECT_EQ(app.variationResultCount, 8);
        EXPECT_EQ(app.variationResultRepeats, 0);
        ASSERT_EQ(files.size(), 8u);
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].first, name + "_0" + std::to_string(i + 1) + ".wav");
            for (size_t j = 0; j < i; ++j) EXPECT_NE(files[i].second, files[j].second) << files[j].first << " and " << files[i].first;
        }
    }
}

TEST_F(VariationRepeats, WithoutAnotherChoiceNoDuplicateIsWrittenAndTheRunSaysSo) {
    MakeTonesAndEvents(dir, 1, 1, 3);
    event_build_test::FixedBuildClock clock(5150);
    const auto files = Run("only", 4);
    AppState& app = GetAppState();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, "only_01.wav");
    EXPECT_EQ(app.variationResultCount, 1);
    EXPECT_EQ(app.variationResultRepeats, 3);
    EXPECT_EQ(app.variationResultAsked, 4);
    EXPECT_EQ(app.variationResultSounds, 1) << "only the door event finds a sound";
    EXPECT_GT(app.variationResultDraws, 4) << "the repeating takes were drawn again";

    const std::string draws = std::to_string(app.variationResultDraws);
    app.busyJob.busy.store(false);
    RunJobRequests(app, GetProject());
    EXPECT_EQ(app.toastText, "Exported 1 of 4 variations: the library allowed 1 distinct take (1 matching sound gave "
                             "no other in " + draws + " draws)");
}

// One Spot over a library of three sounds cannot give thirty different takes: the run writes as many as
// the library allows and says so, with the three sounds its draws found.
TEST_F(VariationRepeats, AFewMatchingSoundsGiveAsManyTakesAsTheyAllowAndTheRunSaysWhy) {
    MakeTonesAndEvents(dir, 1, 3, 1);
    event_build_test::FixedBuildClock clock(5150);
    const auto files = Run("door", 30);
    AppState& app = GetAppState();
    EXPECT_EQ(app.variationResultSounds, 3) << "the draws found every door sound";
    EXPECT_EQ(app.variationResultCount, static_cast<int32_t>(files.size()));
    ASSERT_GT(app.variationResultRepeats, 0) << "three sounds gave thirty different takes";
    EXPECT_EQ(app.variationResultCount + app.variationResultRepeats, 30);
    EXPECT_GT(app.variationResultDraws, 30) << "the repeating takes were drawn again";

    const std::string takes = std::to_string(files.size());
    const std::string draws = std::to_string(app.variationResultDraws);
    app.busyJob.busy.store(false);
    RunJobRequests(app, GetProject());
    EXPECT_EQ(app.toastText, "Exported " + takes + " of 30 variations: the library allowed " + takes +
                                 " distinct takes (3 matching sounds gave no other in " + draws + " draws)");
}

}  // namespace
