/*
 * Holds the logic behind the settings without drawing anything: fixed choice lists with lookups
 * from a stored value to a list entry, and actions that apply a choice. Project actions write the
 * new value and then start a cache rebuild if there are layers. Output actions stop playback,
 * reopen the stream and reload the device's channel routing, in that order, because the routing is
 * stored per device. Functions that touch layers take the project's mutex, and those that write
 * the routing take the engine's mutex.
 */
#include "ui/panels/SettingsState.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/Binaural.h"
#include "audio/EngineRate.h"
#include "audio/MixMultichannel.h"
#include "builder/RenderCache.h"
#include "builder/Tracks.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"
#include "model/TextHelpers.h"
#include "presets/DemoContent.h"
#include "presets/PresetLists.h"
#include "ui/timeline/TimecodeState.h"

// ---- Fixed lists ----

const std::array<SampleRateChoice, 5>& SampleRateChoices() {
    static const std::array<SampleRateChoice, 5> choices = {{{"44100 Hz", 44100},
                                                              {"48000 Hz", 48000},
                                                              {"88200 Hz", 88200},
                                                              {"96000 Hz", 96000},
                                                              {"192000 Hz", 192000}}};
    return choices;
}

int32_t SampleRateEntry(int32_t rate) {
    const auto& choices = SampleRateChoices();
    for (size_t i = 0; i < choices.size(); ++i) {
        if (choices[i].rate == rate) return static_cast<int32_t>(i);
    }
    // A rate that is not in the list, such as 22050, shows as entry 1, 48000 Hz. Reordering the
    // list would change this fallback.
    return 1;
}

const std::array<FrameRateChoice, 10>& FrameRateChoices() {
    static const std::array<FrameRateChoice, 10> choices = {{{"23.976", 23.976f},
                                                              {"24", 24.0f},
                                                              {"25", 25.0f},
                                                              {"29.97", 29.97f},
                                                              {"30", 30.0f},
                                                              {"48", 48.0f},
                                                              {"50", 50.0f},
                                                              {"59.94", 59.94f},
                                                              {"60", 60.0f},
                                                              {"120", 120.0f}}};
    return choices;
}

int32_t FrameRateEntry(float fps) {
    const auto& choices = FrameRateChoices();
    for (size_t i = 0; i < choices.size(); ++i) {
        // The tolerance absorbs rounding, so 24000/1001 (about 23.97602) finds 23.976. It is still
        // far smaller than the 0.024 between 23.976 and 24, so neighbours are not confused.
        if (std::fabs(choices[i].fps - fps) <= 0.005f) return static_cast<int32_t>(i);
    }
    return 1;
}

const std::array<const char*, 12>& RootNoteNames() {
    static const std::array<const char*, 12> names = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names;
}

const char* ScaleName(int32_t scale) {
    // Scales are numbered from 1 and the name table from 0, hence the shift. 0 and any number out
    // of range read as "Off".
    if (scale < 1 || scale > kScaleCount) return "Off";
    return kScaleNames[scale - 1];
}

const std::array<int32_t, 7>& OfferedScales() {
    // These are scale numbers as ScaleName takes them, not list positions: entry 3 is scale 10,
    // and entry 0 is "Off".
    static const std::array<int32_t, 7> scales = {0, 1, 2, 10, 11, 12, 16};
    return scales;
}

const std::array<MonitorFormat, 4>& MonitorFormats() {
    // 7.1.4 and the headphones entry share layout 2 and differ only in the binaural flag.
    // MonitorFormatEntry relies on the headphones entry being the last of the four.
    static const std::array<MonitorFormat, 4> formats = {{{"Stereo", 0, 2, false},
                                                           {"5.1", 1, 6, false},
                                                           {"7.1.4", 2, 12, false},
                                                           {"Headphones (binaural)", 2, 2, true}}};
    return formats;
}

int32_t MonitorFormatEntry(int32_t layout, bool binaural) {
    // Must be tested first: binaural output also uses layout 2, which the loop would report as
    // 7.1.4.
    if (binaural) return 3;
    const auto& formats = MonitorFormats();
    for (size_t i = 0; i < 3; ++i) {
        if (formats[i].layout == layout) return static_cast<int32_t>(i);
    }
    return 0;
}

bool MonitorFormatEnabled(const MonitorFormat& format, int32_t deviceChannels) {
    // The binaural format can be chosen on any device. The others need enough outputs: 5.1 needs 6
    // channels and is refused on a device with 2.
    return format.binaural || format.channelsNeeded <= deviceChannels;
}

const char* RoutingRoleName(int32_t role) {
    static const char* names[12] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
    return role >= 0 && role < 12 ? names[role] : "?";
}

const std::array<AutoSaveIntervalChoice, 6>& AutoSaveIntervals() {
    static const std::array<AutoSaveIntervalChoice, 6> choices = {{{"1 min", 60.0f},
                                                                    {"2 min", 120.0f},
                                                                    {"5 min", 300.0f},
                                                                    {"10 min", 600.0f},
                                                                    {"15 min", 900.0f},
                                                                    {"30 min", 1800.0f}}};
    return choices;
}

int32_t AutoSaveIntervalEntry(float seconds) {
    const auto& choices = AutoSaveIntervals();
    for (size_t i = 0; i < choices.size(); ++i) {
        // Within one second counts as equal, so 120.5 finds "2 min". Any other value falls back to
        // entry 2, "5 min".
        if (std::fabs(choices[i].seconds - seconds) <= 1.0f) return static_cast<int32_t>(i);
    }
    return 2;
}

// ---- Timecode fields ----

void FormatSettingsTimecode(double seconds, float fps, char* out, size_t outSize) {
    FormatTimecode(seconds, fps, out, outSize);
}

bool ReadSettingsTimecode(const char* text, float fps, double* seconds) {
    const double value = ParseTimecode(text, fps);
    // A negative result from the parser marks unreadable text. *seconds is then left untouched, so
    // the caller keeps its former value.
    if (value < 0.0) return false;
    *seconds = value;
    return true;
}

void SetTimelineDuration(Project& project, float seconds) { project.totalDuration = std::max(1.0f, seconds); }

void SetVideoStart(Project& project, VideoPlayer& player, float seconds) {
    player.startOffset = std::max(0.0f, seconds);
    // The timeline grows to hold the whole video but is not shortened here. With a timeline of 50
    // s, a 60 s video moved to 10 s stretches it to 70 s, and moving the video back to 0 leaves it
    // at 70.
    project.totalDuration = std::max(project.totalDuration, player.startOffset + player.durationSec);
}

// ---- Project settings ----

bool ProjectHasLayers(Project& project) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    return !project.results.empty();
}

bool StartSettingsRebuild(const char* label) {
    // Without layers there is nothing to render, so the result is false, just as when
    // RebuildCacheAsync does not start.
    if (!ProjectHasLayers(GetProject())) return false;
    return RebuildCacheAsync(label, false);
}

bool SampleRateChangeBlocked(const AppState& app) {
    return app.busyJob.busy.load() || app.pictureReadRunning.load() || app.exportJob.running.load();
}

bool ChooseSampleRate(AppState& app, int32_t rate) {
    if (SampleRateChangeBlocked(app)) return false;
    // Choosing the current rate counts as success but spares the engine change and the rebuild.
    if (rate == app.projectSampleRate) return true;
    app.projectSampleRate = rate;
    // The engine must have the new rate before the rebuild is started. The return value reports
    // the rate change only, so it is true even if no rebuild began.
    SetEngineSampleRate(GetAudioEngine(), GetAudioOutput(), rate);
    StartSettingsRebuild("Changing sample rate\xE2\x80\xA6");
    return true;
}

void ReassignTracks(Project& project) {
    // The lock is held for the whole renumbering, so no other thread that takes it sees tracks
    // half assigned. The tracks per group have to be counted before the loop, because
    // GroupFirstTrack works from those counts.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    AssignTracks(project);
    CountGroupTracks(project.trackGroups, project.results);
    for (LayerResult& layer : project.results) {
        // Layers without a valid group or group track keep the number that AssignTracks left them.
        // For the others, group track 2 in a group starting at track 5 becomes track 7.
        if (layer.group < 0 || layer.group >= kTrackGroupCount || layer.groupTrack < 0) continue;
        layer.track = layer.groupTrack + GroupFirstTrack(project.trackGroups, layer.group);
    }
}

void FollowScaleChange(AppState& app) {
    if (!ProjectHasLayers(GetProject())) return;
    if (app.busyJob.busy.load()) {
        // A running job cannot be joined by a second rebuild, so the cache is only marked as stale
        // here.
        app.busyJob.renderCacheStale.store(true, std::memory_order_release);
    } else {
        StartSettingsRebuild("Applying musical scale\xE2\x80\xA6");
    }
}

// ---- Output ----

bool TickDeviceRefresh(float& timer, float dt) {
    timer += dt;
    // The refresh is due once more than 3 seconds have gathered. The timer then restarts from
    // zero, so any overshoot is dropped.
    if (timer <= 3.0f) return false;
    timer = 0.0f;
    return true;
}

int32_t SelectedDeviceChannels(const AudioOutput& output) {
    // With no valid selection a plain stereo device is assumed.
    if (output.selectedIndex < 0 || output.selectedIndex >= static_cast<int32_t>(output.devices.size())) return 2;
    return output.devices[static_cast<size_t>(output.selectedIndex)].outputChannels;
}

void ReopenOutput(AudioEngine& engine, AudioOutput& output, uint32_t deviceId) {
    // Playback is switched off while the stream is replaced, and the former state is put back
    // afterwards, so a stopped engine does not start playing.
    const bool wasPlaying = engine.playing.exchange(false);
    OpenAudioStream(output, deviceId, static_cast<uint32_t>(engine.sampleRate.load()));
    engine.playing.store(wasPlaying);
}

void LoadDeviceRouting(const AppState& app, AudioEngine& engine, const AudioOutput& output) {
    const auto map = app.channelMaps.find(MakeOutputDeviceKey(output));
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (size_t slot = 0; slot < engine.channelMap.size(); ++slot) {
        const bool mapped = map != app.channelMaps.end() && slot < map->second.size();
        // Slots that the saved map does not cover play on the channel of their own number. A saved
        // {1, 0} swaps the first two and leaves slot 2 on channel 2.
        engine.channelMap[slot] = mapped ? map->second[slot] : static_cast<int32_t>(slot);
    }
}

void ChooseOutputDevice(const AppState& app, AudioEngine& engine, AudioOutput& output, int32_t entry) {
    if (entry >= 0 && entry < static_cast<int32_t>(output.devices.size())) {
        const uint32_t id = output.devices[static_cast<size_t>(entry)].id;
        // Without a running stream (the output was lost), choosing the device it had opens it again.
        if (id != output.deviceId || !output.streamOpen) {
            ReopenOutput(engine, output, id);
            output.selectedIndex = entry;
        }
    }
    // Comes last because the key for the saved routing is made from the output, which the code
    // above may have just changed.
    LoadDeviceRouting(app, engine, output);
}

void ChooseMonitorFormat(AppState& app, AudioEngine& engine, AudioOutput& output, int32_t format) {
    if (format < 0 || format >= static_cast<int32_t>(MonitorFormats().size())) return;
    const MonitorFormat& chosen = MonitorFormats()[static_cast<size_t>(format)];
    const int32_t deviceChannels = SelectedDeviceChannels(output);
    if (!MonitorFormatEnabled(chosen, deviceChannels)) return;
    // A channel being identified could belong to another speaker in the new format, so the
    // identification is ended first.
    engine.identifyChannel.store(-1);
    const int32_t c = std::clamp(deviceChannels, 2, kMaxMonitorChannels);
    if (chosen.binaural) {
        SetMonitorLayout(engine, 2);
        engine.monitorLayout.store(2);
        engine.binaural.store(true);
        output.requestedChannels = c;
    } else {
        engine.binaural.store(false);
        engine.monitorLayout.store(chosen.layout);
        // Stereo asks for as many channels as the device has, within the limits above, while
        // surround asks for exactly its own count, such as 6 for 5.1.
        output.requestedChannels = chosen.layout == 0 ? c : chosen.channelsNeeded;
    }
    // A surround stream on PulseAudio carries its speaker positions.
    output.channelRoles = MonitorChannelRoles(chosen.layout, chosen.binaural);
    // The requested channel count and the roles must be set before this call, since they describe
    // the stream to be opened.
    ReopenOutput(engine, output, output.deviceId);
    app.monitorLayout = chosen.layout;
    app.monitorBinaural = chosen.binaural;
    // The device may open fewer channels than asked for. Surround with fewer than 3 falls back to
    // stereo in both the engine and the app state, before the preferences are saved.
    if (!chosen.binaural && chosen.layout > 0 && output.openedChannels < 3) {
        engine.monitorLayout.store(0);
        app.monitorLayout = 0;
    }
    LoadDeviceRouting(app, engine, output);
    SavePrefs();
}

std::vector<int32_t> RoutingRoles(const AudioEngine& engine) {
    return MonitorChannelRoles(engine.monitorLayout.load(), engine.binaural.load());
}

int32_t RoutedChannel(const AudioEngine& engine, int32_t position, int32_t channels) {
    if (position < 0 || position >= kMaxMonitorChannels) return position;
    const int32_t channel = engine.channelMap[static_cast<size_t>(position)];
    // A mapped channel that the output does not have falls back to the position itself: position 3
    // mapped to 7 on 6 channels gives 3.
    return channel >= 0 && channel < channels ? channel : position;
}

void SetRoutedChannel(AudioEngine& engine, int32_t position, int32_t channel) {
    if (position < 0 || position >= kMaxMonitorChannels) return;
    std::lock_guard<std::mutex> lock(engine.mutex);
    // The channel is stored as given. RoutedChannel does the range check when it is read.
    engine.channelMap[static_cast<size_t>(position)] = channel;
}

void ResetRouting(AudioEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (size_t k = 0; k < engine.channelMap.size(); ++k) engine.channelMap[k] = static_cast<int32_t>(k);
}

void StoreDeviceRouting(AppState& app, const AudioEngine& engine, const AudioOutput& output, int32_t roleCount) {
    // Only the slots of the current format are saved, 6 for 5.1. LoadDeviceRouting fills the rest
    // with their own numbers.
    const int32_t count = std::clamp(roleCount, 0, kMaxMonitorChannels);
    std::vector<int32_t> map(engine.channelMap.begin(), engine.channelMap.begin() + count);
    app.channelMaps[MakeOutputDeviceKey(output)] = std::move(map);
    SavePrefs();
}

void ToggleIdentifyChannel(AudioEngine& engine, int32_t channel) {
    // Choosing the channel that is already being identified turns identification off, which -1
    // stands for.
    engine.identifyChannel.store(engine.identifyChannel.load() == channel ? -1 : channel);
}

// ---- Application ----

void RestoreDemoContent(AppState& app) {
    const std::string failure = InstallDemoContent(true);
    // Both lists are refreshed before the result is examined, so they are also read again after a
    // failed restore. An empty failure string means success.
    RefreshRecipeList();
    RefreshChainList();
    if (!failure.empty()) {
        app.ShowToast("The demo content was not restored: " + PrintablePath(failure), 6.0f, ToastKind::Error);
        return;
    }
    app.ShowToast("Demo content restored", 3.0f, ToastKind::Done);
}
