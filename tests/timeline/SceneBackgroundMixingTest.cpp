// Scene backgrounds added and removed on this thread while a second thread mixes the process-wide engine
// as the audio thread does, with blocks playing: every change of the blocks goes through the engine
// mutex, so the sanitizers see no access to freed or moved audio, and the cache ends consistent.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "app/BuildIntake.h"
#include "app/CommandFixtures.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "builder/RenderCache.h"
#include "model/EventPins.h"
#include "model/ProjectFileFixtures.h"
#include "model/Scenes.h"
#include "support/TempDir.h"
#include "ui/timeline/SceneBackgroundState.h"
#include "ui/timeline/SceneState.h"

TEST(SceneBackgroundMixingTest, BackgroundsComeAndGoWhileTheEngineMixes) {
    command_test::ResetCommandState();
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    project.fps = 25.0f;
    project.totalDuration = 60.0f;
    engine.sampleRate = 48000;
    InitReverb(engine.reverbState, 48000);
    SetLimiterRate(engine, 48000);
    engine.reverb.enabled = false;
    engine.transportGain = 1.0f;

    TempDir dir;
    const std::string wav = dir / "air.wav";
    pfile_test::WriteWav(wav, pfile_test::UniqueSeed(), 4800);
    // Sounding blocks around the scenes, from the start of the timeline.
    command_test::AddBuiltEvent(0.0f, kKindSpot, 3, 0.5f);
    engine.blocksReady.store(true);
    engine.playing.store(true);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> mixed{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<float> left(512), right(512);
        while (!stop.load()) {
            MixStereo(engine, left.data(), right.data(), 512);
            for (size_t i = 0; i < left.size(); ++i) {
                if (!std::isfinite(left[i]) || !std::isfinite(right[i])) finite = false;
            }
            mixed.fetch_add(512);
            if (engine.playhead.load() > 48000) SeekPlayhead(engine, 0.0);
        }
    });

    for (int round = 0; round < 6; ++round) {
        Scene scene;
        scene.name.Set("Scene");
        scene.inTime = 0.1f * static_cast<float>(round);
        scene.outTime = scene.inTime + 0.5f;
        project.scenes.push_back(scene);
        const auto s = static_cast<int32_t>(project.scenes.size()) - 1;
        const int32_t bed = AddBlankSceneBackground(app, project, s, kKindBed);
        ASSERT_GE(bed, 0);
        ASSERT_EQ(SetBedFiles(project, bed, {wav}, nullptr), 1);
        RerenderEvent(bed);
        const int32_t fill = AddBlankSceneBackground(app, project, s, kKindFill);
        ASSERT_GE(fill, 0);
        if (round % 2 == 0) {
            app.pendingBackgroundRemoval = bed;  // the popup's removal, taken by the next frame
            app.busyJob.busy.store(true);
            RunJobRequests(app, project);
            app.busyJob.busy.store(false);
        } else {
            app.selectedScene = s;
            ASSERT_TRUE(DeleteScene(app, project, engine));
        }
        ASSERT_TRUE(CheckRenderCacheIntegrity(engine, project)) << round;
    }
    // The audio thread had its turns in between.
    while (mixed.load() < 512 * 8) std::this_thread::yield();
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_EQ(engine.blocks.size(), 3u) << "the backgrounds' blocks are all gone";
    engine.playing.store(false);
    command_test::ResetCommandState();
}
