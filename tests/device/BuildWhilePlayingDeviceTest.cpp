// A Build heard on a real device: the six events of the sox library's end-to-end project are built by the
// build job's streaming path while a user-mode PulseAudio's null sink plays the timeline from 0 s, and the
// sink's monitor is recorded with parec. The test keeps the build in step with the playhead by holding the
// project mutex, which the build takes between events: the Spot and the Bloom are heard from their
// streamed blocks, and the final rebuild replaces the cache while the Bloom sounds. No buffer drops out,
// every 50 ms of an event whose blocks were published is heard, and from the end of the build on the
// recording is the offline render of the final cache.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ShellTestState.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/MixStereo.h"
#include "audio/SoundMeasures.h"
#include "builder/BuildJob.h"
#include "builder/EventBuildFixtures.h"
#include "builder/RenderCache.h"
#include "builder/SoxLibrary.h"
#include "tests/device/PulseServer.h"
#include "tests/device/Recording.h"

namespace {

using device_test::Child;
using device_test::ReadText;
using device_test::WaitFor;

constexpr int32_t kRate = 48000;
constexpr double kPlayedSeconds = 22.0;  // the last event ends at 21.3 s
constexpr size_t kWindow = kRate / 20;   // 50 ms

int64_t FrameAt(double seconds) { return static_cast<int64_t>(seconds * kRate); }

// The level of 50 ms of a stereo pair in dBFS.
double WindowDb(const std::vector<float>& left, const std::vector<float>& right, size_t at) {
    double sum = 0.0;
    for (size_t i = at; i < at + kWindow; ++i) {
        sum += 0.5 * (static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i]);
    }
    return 10.0 * std::log10(sum / static_cast<double>(kWindow) + 1e-30);
}

class BuildWhilePlaying : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sox_library::SoxAvailable()) GTEST_SKIP() << "sox (Debian package sox) is not installed";
        ASSERT_NO_FATAL_FAILURE(pulse_.Start(
            "/tmp/qv_build_device_XXXXXX", "qvnull",
            "--load=module-null-sink sink_name=qvnull rate=48000 channels=2 format=float32le norewinds=1"));
        ResetShellState();
        ClearSegmentMeasureCache();
        saved_ = std::move(GetLibraryManager().libraries);
        GetLibraryManager().libraries.clear();
        ASSERT_NO_FATAL_FAILURE(sox_library::WriteAndScan(pulse_.folder + "/library", GetLibraryManager()));

        // The end-to-end project: a Spot at 2 s, Bloom 4-7 s, Contour 9-10.5 s, Fill 12-17 s, Scatter
        // 18-19 s and an Alloy Spot at 21 s, every group normalised to -24 LUFS, the reverb off.
        Project& project = GetProject();
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events = event_build_test::EndToEndEvents();
        project.results.clear();
        for (TrackGroup& group : project.trackGroups) group.targetLUFS = -24.0f;
    }

    void TearDown() override {
        // A failed assertion may leave the build waiting at the gate: open it and let the build end first.
        if (gate_.owns_lock()) gate_.unlock();
        if (builder_.joinable()) {
            GetAppState().busyJob.cancel.store(true);
            builder_.join();
        }
        // The stream goes before the server, the server before its folder.
        if (output_) StopAudio(*output_);
        output_.reset();
        recorder_.Stop(SIGINT, 10.0);
        pulse_.Stop();
        AudioEngine& engine = GetAudioEngine();
        engine.playing.store(false);
        engine.reverb.enabled = true;
        GetLibraryManager().libraries = std::move(saved_);
        {
            Project& project = GetProject();
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.events.clear();
            project.results.clear();
        }
        TakeBuiltEvents();
        ResetShellState();
    }

    device_test::PulseServer pulse_;
    Child recorder_;
    std::unique_ptr<AudioOutput> output_;
    std::thread builder_;
    std::unique_lock<std::recursive_mutex> gate_{GetProject().mutex, std::defer_lock};
    std::vector<LibraryIndex> saved_;
    event_build_test::FixedBuildClock clock_{5150};
};

TEST_F(BuildWhilePlaying, TheStreamIsHeardAndTheRebuildTakesOverWithoutADropout) {
    const std::string recording = pulse_.folder + "/monitor.raw";
    ASSERT_NO_FATAL_FAILURE(pulse_.StartMonitorRecording(recorder_, recording));

    // A deeper stream buffer than the default rides out the moments a loaded machine starves the stream.
    device_test::ScopedEnv latency;
    latency.Set("PULSE_LATENCY_MSEC", "300");
    AudioEngine& engine = GetAudioEngine();
    GetAppState().projectSampleRate = kRate;
    ResetRenderCache(engine, kRate, 0);
    engine.reverb.enabled = false;
    output_ = std::make_unique<AudioOutput>();
    StartAudio(
        *output_, [&engine](float* left, float* right, int32_t frames) { MixStereo(engine, left, right, frames); },
        &engine.playing, kRate, nullptr);
    ASSERT_TRUE(output_->streamOpen) << output_->status;
    ASSERT_EQ(output_->deviceRate, kRate);

    BusyJob& slot = GetAppState().busyJob;
    slot.cancel.store(false);
    slot.done.store(false);
    slot.eventsDone.store(0);
    engine.dropouts.store(0);
    engine.playhead.store(0);
    engine.playing.store(true);
    builder_ = std::thread([] {
        BuildJobParams params;
        params.mode = 1;
        params.fullRender = true;
        params.stateCopied = true;
        params.protectSilence = true;
        params.destructiveEQ = false;
        RunBuildJob(params);
    });

    // Follows the build from the playhead: where each event's streamed blocks were published (the layers
    // its build made have all been rendered), and where the build ended. After the Spot is published the
    // build waits until the Spot has played; after the Bloom, until the Bloom is half-way, so that the
    // remaining events, the passes and the final rebuild run while it sounds.
    Project& project = GetProject();
    constexpr int32_t kEvents = 6;
    std::vector<int64_t> publishedAt(kEvents, -1);
    const double holdUntil[kEvents] = {2.35, 5.0, 0.0, 0.0, 0.0, 0.0};
    int64_t doneAt = -1;
    int32_t next = 0;        // the event whose publication is awaited
    int32_t layersUpTo = 0;  // layers of the events before it
    int32_t waitingFor = -1;  // layers rendered once `next` is published; -1 while it is not built
    double releaseAt = -1.0;
    const bool played = WaitFor(180.0, [&] {
        const int64_t playhead = engine.playhead.load();
        if (doneAt < 0 && slot.done.load()) doneAt = playhead;
        if (gate_.owns_lock() && playhead >= FrameAt(releaseAt)) gate_.unlock();
        if (doneAt < 0 && next < kEvents && waitingFor < 0 && slot.eventsDone.load() > next) {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            const auto made = std::count_if(project.results.begin(), project.results.end(),
                                            [&](const LayerResult& layer) { return layer.eventIdx == next; });
            waitingFor = layersUpTo + static_cast<int32_t>(made);
        }
        if (doneAt < 0 && waitingFor >= 0 && engine.renderedCount.load() >= waitingFor) {
            publishedAt[static_cast<size_t>(next)] = playhead;
            if (holdUntil[next] > 0.0) {
                // On a slow machine the next event can be seen published while the gate still holds the
                // build for the one before: the gate stays shut until the later of the two release times.
                if (gate_.owns_lock()) {
                    releaseAt = std::max(releaseAt, holdUntil[next]);
                } else {
                    gate_.lock();
                    releaseAt = holdUntil[next];
                }
            }
            layersUpTo = waitingFor;
            waitingFor = -1;
            ++next;
        }
        return doneAt >= 0 && playhead >= FrameAt(kPlayedSeconds);
    });
    ASSERT_TRUE(played) << "playhead at frame " << engine.playhead.load() << ", build done: " << slot.done.load();
    engine.playing.store(false);
    builder_.join();
    // A buffer whose mix found the engine mutex held is a dropout. Whether a hold outlasts the audio
    // thread's tries is a matter of speed, which the sanitizers take away: there the count is only
    // reported (mix_bench measures the holds in an optimised build).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kTimed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool kTimed = false;
#else
    constexpr bool kTimed = true;
#endif
#else
    constexpr bool kTimed = true;
#endif
    RecordProperty("dropouts", std::to_string(engine.dropouts.load()));
    if (kTimed) {
        EXPECT_EQ(engine.dropouts.load(), 0u);
    }
    ASSERT_GE(publishedAt[0], 0);
    ASSERT_LT(doneAt, FrameAt(18.0)) << "the build ended too late to hear its result";

    // What was mixed last is heard after the stream's and the sink's latency.
    std::error_code sizeError;
    const uintmax_t sizeAtEnd = std::filesystem::file_size(recording, sizeError);
    ASSERT_TRUE(WaitFor(60.0, [&] {
        std::error_code ignored;
        return std::filesystem::file_size(recording, ignored) >= sizeAtEnd + 2u * 8u * kRate;
    }));
    StopAudio(*output_);
    recorder_.Stop(SIGINT, 10.0);
    std::vector<float> recordedL, recordedR, recordedSum;
    device_test::ReadStereoRecording(recording, recordedL, recordedR, recordedSum);

    // The final cache mixed offline by the same live mix, in device-sized buffers from 0 s.
    const auto frames = static_cast<size_t>(FrameAt(kPlayedSeconds));
    std::vector<float> offlineL(frames, 0.0f), offlineR(frames, 0.0f), offlineSum(frames);
    SetLimiterRate(engine, kRate);
    engine.playhead.store(0);
    engine.transportGain = 0.0f;
    engine.playing.store(true);
    for (size_t done = 0; done < frames; done += 512) {
        const auto n = static_cast<int32_t>(std::min<size_t>(512, frames - done));
        MixStereo(engine, offlineL.data() + done, offlineR.data() + done, n);
    }
    engine.playing.store(false);
    for (size_t i = 0; i < frames; ++i) offlineSum[i] = offlineL[i] + offlineR[i];

    // Where the timeline lies in the recording: found from the audio mixed after the build ended.
    const size_t from = static_cast<size_t>(doneAt) + kWindow;
    ASSERT_LT(from, frames);
    const size_t lag = [&] {
        const std::vector<float> reference(offlineSum.begin() + static_cast<std::ptrdiff_t>(from), offlineSum.end());
        const std::vector<double> correlation = device_test::CrossCorrelate(recordedSum, reference);
        const auto found = static_cast<size_t>(std::max_element(correlation.begin(), correlation.end()) - correlation.begin());
        return found >= from ? found - from : 0;
    }();
    ASSERT_LE(lag + frames + static_cast<size_t>(kRate), recordedSum.size()) << "the recording ends too soon";

    std::vector<Event> events;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        events = project.events;
    }
    ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
    int streamedWindows = 0;
    int comparedEvents = 0;
    for (int32_t e = 0; e < kEvents; ++e) {
        SCOPED_TRACE(testing::Message() << "event " << e);
        const Event& event = events[static_cast<size_t>(e)];
        const double eventStart = event.time - event.syncOffset;
        const auto first = static_cast<size_t>(FrameAt(eventStart - 0.1));
        const auto last = std::min(frames, static_cast<size_t>(FrameAt(eventStart + event.duration + 0.3)));
        // A loaded machine may starve the stream for a moment, and the sink then plays silence that moves
        // everything after it: each event is found again within a second of where the timeline puts it.
        // It is found from what played after the build ended when there is enough of that.
        const size_t compareFrom = std::max(first, from);
        const bool compared = compareFrom + kWindow < last;
        const size_t alignFrom = compared ? compareFrom : first;
        const size_t slack = kRate;
        const size_t before = std::min(alignFrom + lag, slack);
        const std::vector<float> recordedSpan(recordedSum.begin() + static_cast<std::ptrdiff_t>(lag + alignFrom - before),
                                              recordedSum.begin() + static_cast<std::ptrdiff_t>(lag + last + slack));
        const std::vector<float> offlineSpan(offlineSum.begin() + static_cast<std::ptrdiff_t>(alignFrom),
                                             offlineSum.begin() + static_cast<std::ptrdiff_t>(last));
        const std::vector<double> correlation = device_test::CrossCorrelate(recordedSpan, offlineSpan);
        ASSERT_FALSE(correlation.empty());
        const size_t at = lag + alignFrom - before +
                          static_cast<size_t>(std::max_element(correlation.begin(), correlation.end()) - correlation.begin());
        const size_t eventLag = at - alignFrom;  // recording frame of timeline frame f: f + eventLag

        // Every 50 ms of the event is heard once its blocks were there: the streamed ones while the build
        // ran, the final ones after (the last 50 ms hold the end of the fade-outs; the Scatter's clicks
        // leave a fifth of its windows quiet).
        const int64_t there = publishedAt[static_cast<size_t>(e)] >= 0 ? publishedAt[static_cast<size_t>(e)] : doneAt;
        const auto heardFrom = static_cast<size_t>(std::max(FrameAt(eventStart), there + FrameAt(0.05)));
        const auto end = static_cast<size_t>(FrameAt(eventStart + event.duration));
        int windows = 0;
        int loud = 0;
        for (size_t w = heardFrom; w + 2 * kWindow <= end; w += kWindow) {
            ++windows;
            const bool heard = WindowDb(recordedL, recordedR, eventLag + w) > -60.0;
            loud += heard ? 1 : 0;
            streamedWindows += static_cast<int64_t>(w) < doneAt ? 1 : 0;
            if (event.shape != kKindScatter) {
                EXPECT_TRUE(heard) << "silent at " << static_cast<double>(w) / kRate << " s";
            }
        }
        if (event.shape == kKindScatter) {
            EXPECT_GE(loud, windows * 8 / 10) << loud << " of " << windows;
        }

        // What played after the build ended is the offline render: same shape and level on both channels.
        if (!compared) continue;
        ++comparedEvents;
        for (const auto& [recorded, offline] : {std::pair{&recordedL, &offlineL}, std::pair{&recordedR, &offlineR}}) {
            double cross = 0.0, energyRecorded = 0.0, energyOffline = 0.0;
            for (size_t i = compareFrom; i < last; ++i) {
                const double r = (*recorded)[eventLag + i];
                const double o = (*offline)[i];
                cross += r * o;
                energyRecorded += r * r;
                energyOffline += o * o;
            }
            ASSERT_GT(energyOffline, 0.0);
            ASSERT_GT(energyRecorded, 0.0);
            EXPECT_GT(cross / std::sqrt(energyRecorded * energyOffline), 0.98);
            EXPECT_NEAR(10.0 * std::log10(energyRecorded / energyOffline), 0.0, 0.5);
        }
    }
    // The Spot and much of the Bloom were heard before the build ended; the later events after it.
    EXPECT_GT(streamedWindows, 10);
    EXPECT_GE(comparedEvents, 3);
}

}  // namespace
