/*
 * Checks the rules behind the Settings tab by calling its state functions directly and reading
 * back what they changed, with no window drawn. The functions work on process-wide objects reached
 * through GetAppState, GetProject, GetAudioEngine, GetAudioOutput and GetVideoPlayer, so a value
 * set in one test is still there in the next. Tests therefore store the starting values they
 * depend on and put shared state back at the end. Where a setting alters rendered audio, a layer
 * is added first, because without layers no rebuild starts, and the rebuild is abandoned before
 * the layer is removed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/Binaural.h"
#include "builder/Tracks.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "presets/PresetLists.h"
#include "support/TempDir.h"
#include "ui/panels/SettingsState.h"

namespace {

// The newline put in front lets a search for "\nkey=value\n" match the first line of the
// preferences as well, so a hit is a whole line and not part of a longer one. A file that cannot
// be opened gives just that newline.
std::string PrefsText() {
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    return "\n" + text.str();
}

std::string Timecode(double seconds, float fps) {
    char text[32];
    FormatSettingsTimecode(seconds, fps, text, sizeof(text));
    return text;
}

// One layer, so that settings which alter rendered audio start their rebuild.
void GiveProjectALayer(Project& project) {
    // The results are changed under the project's lock, which is released when the helper returns,
    // before the test calls the code that starts a rebuild.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    project.results.emplace_back();
}

void ClearProjectLayers(Project& project) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    project.results.clear();
}

}  // namespace

TEST(SettingsLists, EntriesShownForStoredValues) {
    const struct {
        int32_t rate;
        const char* label;
    } rates[] = {{44100, "44100 Hz"}, {48000, "48000 Hz"}, {192000, "192000 Hz"}, {22050, "48000 Hz"}, {0, "48000 Hz"}};
    // The entry functions return an index into the choice list, so the labels are compared through
    // that index. 22050 and 0 are not offered and fall back to the 48000 Hz entry.
    for (const auto& c : rates) {
        EXPECT_STREQ(SampleRateChoices()[static_cast<size_t>(SampleRateEntry(c.rate))].label, c.label) << c.rate;
    }
    // 29.974 is close enough to count as 29.97. 27 is nearer to 25 than to 24 but still shows
    // "24", so a rate that matches no entry takes a fixed fallback and not its nearest neighbour.
    const struct {
        float fps;
        const char* label;
    } frames[] = {{23.976f, "23.976"}, {29.97f, "29.97"}, {29.974f, "29.97"}, {25.0f, "25"}, {27.0f, "24"}, {120.0f, "120"}};
    for (const auto& c : frames) {
        EXPECT_STREQ(FrameRateChoices()[static_cast<size_t>(FrameRateEntry(c.fps))].label, c.label) << c.fps;
    }
    // 1799 s is within reach of 30 min (1800 s) and 300.5 s of 5 min. 30 s is nearer to 1 min but
    // shows "5 min", the fallback for lengths that match no entry.
    const struct {
        float seconds;
        const char* label;
    } intervals[] = {{60.0f, "1 min"}, {300.5f, "5 min"}, {450.0f, "5 min"}, {1799.0f, "30 min"}, {30.0f, "5 min"}};
    for (const auto& c : intervals) {
        EXPECT_STREQ(AutoSaveIntervals()[static_cast<size_t>(AutoSaveIntervalEntry(c.seconds))].label, c.label) << c.seconds;
    }
    // Dorian has a name but is absent from the offered list below, so a stored value of 4 can
    // still be shown although the list does not offer it.
    EXPECT_STREQ(ScaleName(4), "Dorian");
    EXPECT_STREQ(ScaleName(0), "Off");
    EXPECT_STREQ(ScaleName(16), "Power (1-5)");
    // Joining the names into one string checks the order, the number and the spelling of the
    // offered scales in a single comparison.
    std::string offered;
    for (int32_t scale : OfferedScales()) offered += std::string(ScaleName(scale)) + ",";
    EXPECT_EQ(offered, "Off,Major,Natural Minor,Chromatic,Maj7,Min7,Power (1-5),");
    EXPECT_STREQ(RoutingRoleName(3), "LFE");
    EXPECT_STREQ(RoutingRoleName(11), "Rtr");
    // Role 11 is the last with a name; one past it gives a placeholder text and not a null
    // pointer.
    EXPECT_STREQ(RoutingRoleName(12), "?");
}

// The Settings tab shows and reads every timecode with the shared timecode text.
TEST(SettingsTimecode, ShownAndTyped) {
    // 3725.5 s is 1 h 2 min 5 s and half a second; half of 25 frames is 12.5, which is shown
    // rounded up as frame 13.
    EXPECT_EQ(Timecode(3725.5f, 25.0f), "01:02:05:13");
    // 60 s at 29.97 is about 1798.2 real frames. Frame 1798 counted at the nominal 30 per second
    // is 59 s and 28 frames, so the text runs slightly behind the clock.
    EXPECT_EQ(Timecode(60.0f, 29.97f), "00:00:59:28");
    EXPECT_EQ(Timecode(10.0f, 0.0f), "00:00:10:00");  // no rate counts as 25

    // Three fields are hours, minutes and seconds with frame 0, and two fields are refused. Fields
    // that are too large are clamped one by one: 30:75:80:99 at 24 fps becomes 23:59:59:23, the
    // last frame of the day.
    const struct {
        const char* text;
        float fps;
        bool read;
        const char* shownAfter;
    } typed[] = {
        {"1:2:5", 25.0f, true, "01:02:05:00"},
        {"30:75:80:99", 24.0f, true, "23:59:59:23"},
        {"00:00:00:05", 25.0f, true, "00:00:00:05"},
        {"12:30", 25.0f, false, nullptr},
        {"", 25.0f, false, nullptr},
    };
    for (const auto& c : typed) {
        SCOPED_TRACE(c.text);
        // A value no timecode can give, so the check after a refused text proves that the output
        // was left untouched.
        double seconds = -7.0;
        EXPECT_EQ(ReadSettingsTimecode(c.text, c.fps, &seconds), c.read);
        if (c.read) {
            EXPECT_EQ(Timecode(seconds, c.fps), c.shownAfter);
        } else {
            EXPECT_EQ(seconds, -7.0);
        }
    }
    double seconds = 0.0;
    ASSERT_TRUE(ReadSettingsTimecode("1:2:5", 25.0f, &seconds));
    // Compared exactly: 3600 + 2 * 60 + 5 = 3725 whole seconds, with no rounding allowed.
    EXPECT_EQ(seconds, 3725.0);
}

// A typed start is the start of its frame in double precision, the NTSC rates counting 1001 fractions of a
// second per frame: nothing of it is lost to single precision, even at the end of a day.
TEST(SettingsTimecode, TypedStartIsTheFrameExactly) {
    const struct {
        const char* text;
        float fps;
        int64_t frames;      // the frame typed, counted at the nominal rate
        double numerator;    // the exact rate, numerator / denominator
        double denominator;
    } cases[] = {
        {"01:00:00:12", 23.976f, 86400 + 12, 24000.0, 1001.0}, {"01:00:00:12", 24.0f, 86400 + 12, 24.0, 1.0},
        {"01:00:00:12", 25.0f, 90000 + 12, 25.0, 1.0},         {"01:00:00:12", 29.97f, 108000 + 12, 30000.0, 1001.0},
        {"01:00:00:12", 30.0f, 108000 + 12, 30.0, 1.0},        {"01:00:00:12", 59.94f, 216000 + 12, 60000.0, 1001.0},
        {"23:59:59:29", 29.97f, 2592000 - 1, 30000.0, 1001.0}, {"23:59:59:29", 30.0f, 2592000 - 1, 30.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.fps));
        double seconds = 0.0;
        ASSERT_TRUE(ReadSettingsTimecode(c.text, c.fps, &seconds));
        // The product of frames and denominator is a whole number that a double holds exactly, so
        // only the division rounds. For 01:00:00:12 at 23.976 that is 86412 * 1001 / 24000 =
        // 3604.1005 s, and not the 3600.5 s that the text seems to say.
        EXPECT_EQ(seconds, static_cast<double>(c.frames) * c.denominator / c.numerator);
        EXPECT_EQ(Timecode(seconds, c.fps), c.text);
    }
}

TEST(SettingsTimecode, DurationAndVideoStart) {
    Project& project = GetProject();
    VideoPlayer& player = GetVideoPlayer();
    double seconds = 0.0;
    // Five frames at 25 fps are 0.2 s, below the shortest timeline allowed, so the duration is
    // raised to 1 s.
    ASSERT_TRUE(ReadSettingsTimecode("00:00:00:05", 25.0f, &seconds));
    SetTimelineDuration(project, static_cast<float>(seconds));
    EXPECT_EQ(project.totalDuration, 1.0f);

    // The video ends at 60 + 90 = 150 s, past the 120 s timeline, which grows to hold it. A
    // negative start is clamped to 0.
    project.totalDuration = 120.0f;
    player.durationSec = 90.0f;
    SetVideoStart(project, player, 60.0f);
    EXPECT_EQ(player.startOffset, 60.0f);
    EXPECT_EQ(project.totalDuration, 150.0f);
    SetVideoStart(project, player, 0.0f);
    EXPECT_EQ(project.totalDuration, 150.0f) << "moving the video back does not shorten the timeline";
    SetVideoStart(project, player, -4.0f);
    EXPECT_EQ(player.startOffset, 0.0f);
    // The player and the project are shared with other tests, so the video length and timeline set
    // here are taken away again.
    player.durationSec = 0.0f;
    project.totalDuration = 30.0f;
}

TEST(SettingsSampleRate, RefusedWhileARunningJobUsesTheRenderCache) {
    AppState& app = GetAppState();
    app.projectSampleRate = 48000;
    // Raises one flag, checks that the change is refused and that neither the project's nor the
    // engine's rate moved, then lowers the flag so that the next call tests its own flag alone.
    // Only the project's rate is stored above, so the engine must already be at 48000 on entry.
    const auto refusedWhile = [&](auto set, auto clear) {
        set();
        EXPECT_TRUE(SampleRateChangeBlocked(app));
        EXPECT_FALSE(ChooseSampleRate(app, 96000));
        EXPECT_EQ(app.projectSampleRate, 48000);
        EXPECT_EQ(GetAudioEngine().sampleRate.load(), 48000);
        clear();
    };
    refusedWhile([&] { app.busyJob.busy.store(true); }, [&] { app.busyJob.busy.store(false); });
    refusedWhile([&] { app.pictureReadRunning.store(true); }, [&] { app.pictureReadRunning.store(false); });
    refusedWhile([&] { app.exportJob.running.store(true); }, [&] { app.exportJob.running.store(false); });
    EXPECT_FALSE(SampleRateChangeBlocked(app));
}

// A new rate reaches the engine, its reverb and the binaural speakers, and re-renders the cache.
TEST(SettingsSampleRate, ChangeFollowsThroughTheEngine) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    Project& project = GetProject();
    app.projectSampleRate = 48000;
    engine.sampleRate.store(48000);
    // Binaural monitoring on layout 2 is set up before the change, so that the new rate has
    // speaker delays to recompute.
    engine.binaural.store(true);
    engine.monitorLayout.store(2);
    SetMonitorLayout(engine, 2);

    ASSERT_TRUE(ChooseSampleRate(app, 96000));  // without layers: no rebuild
    EXPECT_EQ(app.projectSampleRate, 96000);
    EXPECT_EQ(engine.sampleRate.load(), 96000);
    EXPECT_EQ(engine.reverbState.sampleRate, 96000);
    EXPECT_FALSE(app.busyJob.busy.load());
    // The expected delays are computed straight from the layout's roles at 96000 Hz. Delays are
    // counted in samples, so a state left over from 48000 Hz would not match.
    BinauralState expected;
    SetupBinaural(expected, OutputLayoutAt(2).roles, 96000);
    const auto state = engine.binauralState.load();
    ASSERT_TRUE(state);
    int32_t delayed = 0;
    for (int32_t k = 0; k < expected.count; ++k) {
        EXPECT_EQ(state->speakers[static_cast<size_t>(k)].delayLeft, expected.speakers[static_cast<size_t>(k)].delayLeft);
        EXPECT_EQ(state->speakers[static_cast<size_t>(k)].delayRight, expected.speakers[static_cast<size_t>(k)].delayRight);
        delayed += expected.speakers[static_cast<size_t>(k)].delayLeft;
    }
    // Guards the loop above: if the delays were zero throughout, the comparison would pass without
    // showing that the rate was used.
    EXPECT_GT(delayed, 0);

    // With a layer present the same call also starts a rebuild, seen in the busy flag and its
    // label. The bytes at the end of the label are the UTF-8 ellipsis.
    GiveProjectALayer(project);
    ASSERT_TRUE(ChooseSampleRate(app, 48000));
    EXPECT_TRUE(app.busyJob.busy.load());
    EXPECT_STREQ(app.busyJob.label.c_str(), "Changing sample rate\xE2\x80\xA6");
    AbandonBusyJob(app);
    ClearProjectLayers(project);
    engine.binaural.store(false);
    engine.monitorLayout.store(0);
}

TEST(SettingsScale, DeferredWhileAJobRuns) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    // Three outcomes are checked in turn: no layers does nothing, a running job only leaves a
    // stale mark, and an idle program with a layer starts the rebuild at once. The first call
    // needs a project without results.
    FollowScaleChange(app);
    EXPECT_FALSE(app.busyJob.busy.load()) << "no layers, no rebuild";

    GiveProjectALayer(project);
    app.busyJob.busy.store(true);
    FollowScaleChange(app);
    EXPECT_TRUE(app.busyJob.renderCacheStale.load()) << "the shell rebuilds once the job ends";
    // No real job ran, so the test lowers both flags by hand; with busy still set, the next call
    // would be deferred again.
    app.busyJob.busy.store(false);
    app.busyJob.renderCacheStale.store(false);

    FollowScaleChange(app);
    EXPECT_TRUE(app.busyJob.busy.load());
    EXPECT_STREQ(app.busyJob.label.c_str(), "Applying musical scale\xE2\x80\xA6");
    AbandonBusyJob(app);
    ClearProjectLayers(project);
}

TEST(SettingsOutput, FormatsByChannelCount) {
    const struct {
        int32_t channels;
        // The columns follow the order of MonitorFormats(). Stereo and headphones need two
        // channels, 5.1 needs six and 7.1.4 needs twelve, which is why an eight-channel device
        // still stops at 5.1.
        bool enabled[4];  // Stereo, 5.1, 7.1.4, Headphones
    } cases[] = {{2, {true, false, false, true}}, {6, {true, true, false, true}}, {8, {true, true, false, true}},
                 {12, {true, true, true, true}}};
    for (const auto& c : cases) {
        for (size_t f = 0; f < 4; ++f) {
            EXPECT_EQ(MonitorFormatEnabled(MonitorFormats()[f], c.channels), c.enabled[f])
                << MonitorFormats()[f].label << " on " << c.channels;
        }
    }
    // Binaural wins over the layout: layout 2 shows as headphones while it is on and as 7.1.4
    // while it is off.
    EXPECT_STREQ(MonitorFormats()[static_cast<size_t>(MonitorFormatEntry(2, true))].label, "Headphones (binaural)");
    EXPECT_STREQ(MonitorFormats()[static_cast<size_t>(MonitorFormatEntry(2, false))].label, "7.1.4");
    EXPECT_STREQ(MonitorFormats()[static_cast<size_t>(MonitorFormatEntry(1, false))].label, "5.1");

    // The timer is passed by reference and carries the elapsed time from frame to frame. 600
    // frames of 1/60 s are 10 s, which leaves room for refreshes near 3, 6 and 9 s.
    float timer = 0.0f;
    int refreshes = 0;
    for (int frame = 0; frame < 600; ++frame) refreshes += TickDeviceRefresh(timer, 1.0f / 60.0f) ? 1 : 0;
    EXPECT_EQ(refreshes, 3) << "about every 3 s";
}

TEST(SettingsOutput, RoutingIdentifyAndReset) {
    AppState& app = GetAppState();
    AudioEngine& engine = GetAudioEngine();
    AudioOutput& output = GetAudioOutput();
    // With no devices and no selection the routing is stored under the name "default", joined with
    // the opened channel count, as in the key "default|6" searched for below.
    output.devices.clear();
    output.selectedIndex = -1;
    output.openedChannels = 6;
    engine.monitorLayout.store(1);
    engine.binaural.store(false);
    EXPECT_EQ(RoutingRoles(engine), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    ResetRouting(engine);
    SetRoutedChannel(engine, 0, 3);
    SetRoutedChannel(engine, 1, 9);  // outside the six channels: shows as its own position
    EXPECT_EQ(RoutedChannel(engine, 0, 6), 3);
    EXPECT_EQ(RoutedChannel(engine, 1, 6), 1);
    StoreDeviceRouting(app, engine, output, 6);
    // The stored map keeps the 9 as it was set, although RoutedChannel shows position 1 for it on
    // six channels.
    EXPECT_NE(PrefsText().find("\nchmap.default|6=3,9,2,3,4,5\n"), std::string::npos) << PrefsText();
    ResetRouting(engine);
    StoreDeviceRouting(app, engine, output, 6);
    EXPECT_NE(PrefsText().find("\nchmap.default|6=0,1,2,3,4,5\n"), std::string::npos) << PrefsText();
    for (size_t k = 0; k < 12; ++k) EXPECT_EQ(engine.channelMap[k], static_cast<int32_t>(k));

    engine.binaural.store(true);
    // Layout 1 is still selected here, but headphones have two positions to route whatever the
    // layout.
    EXPECT_EQ(RoutingRoles(engine), (std::vector<int32_t>{0, 1}));
    engine.binaural.store(false);
    engine.monitorLayout.store(0);

    ToggleIdentifyChannel(engine, 4);
    EXPECT_EQ(engine.identifyChannel.load(), 4);
    ToggleIdentifyChannel(engine, 2);
    EXPECT_EQ(engine.identifyChannel.load(), 2);
    ToggleIdentifyChannel(engine, 2);
    EXPECT_EQ(engine.identifyChannel.load(), -1) << "the sounding channel's button stops the tone";

    // The saved map has two entries, so loading swaps channels 0 and 1 and leaves channel 2 at its
    // own position.
    app.channelMaps["default|2"] = {1, 0};
    output.openedChannels = 2;
    LoadDeviceRouting(app, engine, output);
    EXPECT_EQ(engine.channelMap[0], 1);
    EXPECT_EQ(engine.channelMap[1], 0);
    EXPECT_EQ(engine.channelMap[2], 2);
    app.channelMaps.clear();
    ResetRouting(engine);
}

TEST(SettingsTracks, ReassignmentNumbersTracksAcrossGroups) {
    Project& project = GetProject();
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.results.clear();
        // Two overlapping FX A layers and one BG layer.
        for (const auto& [group, start] : {std::pair{1, 0.0f}, std::pair{1, 0.5f}, std::pair{0, 0.0f}}) {
            LayerResult& layer = project.results.emplace_back();
            layer.group = group;
            layer.startTime = start;
            layer.duration = 2.0f;
        }
    }
    ReassignTracks(project);
    EXPECT_EQ(project.trackGroups[1].usedTracks, 2);
    EXPECT_EQ(project.trackGroups[0].usedTracks, 1);
    for (const LayerResult& layer : project.results) {
        // groupTrack counts within the layer's own group; adding the group's first track gives the
        // number across the project.
        EXPECT_EQ(layer.track, layer.groupTrack + GroupFirstTrack(project.trackGroups, layer.group));
    }
    ClearProjectLayers(project);
    // ReassignTracks wrote track counts into the groups, so they go back to their defaults along
    // with the cleared layers.
    project.trackGroups = DefaultTrackGroups();
}

TEST(SettingsDemoContent, RestoreCopiesWhatIsMissingAndRereadsTheLists) {
    AppState& app = GetAppState();
    TempDir exe;
    exe.Write("DemoContent/Recipes/zed.qvrecipe", "{\"format\":\"QuorvaneRecipe\",\"name\":\"Zed\"}");
    exe.Write("DemoContent/Recipes/alpha.json", "{\"name\":\"alpha\"}");
    exe.Write("DemoContent/Chains/hits.qvchain", "{\"name\":\"Hits\"}");
    app.exeFolder = exe.path();
    const std::string docs = GetDocumentsDir();
    ASSERT_FALSE(docs.empty());
    // The user's recipe has the file name of a demo recipe but another content. It must be on disk
    // before the restore, so that "Mine" or "Zed" in the list tells which file survived.
    std::filesystem::create_directories(docs + "/Recipes");
    { std::ofstream(docs + "/Recipes/zed.qvrecipe") << "{\"name\":\"Mine\"}"; }

    RestoreDemoContent(app);
    EXPECT_EQ(app.toastText, "Demo content restored");
    EXPECT_FLOAT_EQ(app.toastTimer, 3.0f);
    EXPECT_TRUE(std::filesystem::exists(docs + "/.demo_version"));
    EXPECT_TRUE(std::filesystem::exists(docs + "/Recipes/alpha.json"));
    // Both recipes are listed, alpha before Mine. Comparing the names byte by byte would give the
    // reverse, since a capital M sorts before a small a.
    ASSERT_EQ(RecipeList().size(), 2u);
    EXPECT_STREQ(RecipeList()[0].name.c_str(), "alpha");
    EXPECT_STREQ(RecipeList()[1].name.c_str(), "Mine") << "the user's own file is never overwritten";
    ASSERT_EQ(ChainList().size(), 1u);
    EXPECT_STREQ(ChainList()[0].name.c_str(), "Hits");
    app.exeFolder.clear();
    app.toastText.clear();
    std::filesystem::remove_all(docs);
    RecipeList().clear();
    ChainList().clear();
}
