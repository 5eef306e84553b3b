/*
 * Mixes the selected events' cached audio into one WAV file and puts a Clip event that plays it in
 * their place. The name, the path length and the file itself are settled first, so a failure up to
 * there leaves the project's events as they were. The swap then happens under the project mutex,
 * after an undo step, and the replaced events are stored inside the clip. Since the swap shifts
 * event indices, the selection, render cache and tracks are brought up to date afterwards.
 */
#include "builder/BounceToClip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/OfflineMix.h"
#include "audio/WaveformPeaks.h"
#include "builder/RenderCache.h"
#include "builder/Tracks.h"
#include "export/BroadcastWav.h"
#include "model/EventCurves.h"
#include "model/EventOps.h"
#include "model/NameSuggestions.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "ui/timeline/SelectionState.h"

namespace {

constexpr int32_t kBounceNameBytes = 64;
constexpr int32_t kLastBounceNumber = 1000000;
constexpr float kClipDefaultDuration = 2.0f;

// lstat doesn't follow links, so a link whose target is missing still counts as a taken name, just
// as the exclusive open in WriteBounceClip would refuse it.
bool PathExists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string BouncePath(const std::string& folder, const std::string& name) { return folder + "/" + name + ".wav"; }

bool RemovedFromBounceName(unsigned char c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
        // Control characters go, but bytes of 128 and above stay, so names in UTF-8 keep their
        // accented and non-Latin letters.
        default: return c < 32 || c == 127;
    }
}

void Fail(AppState& app, const std::string& why) { app.ShowToast("Bounce failed: " + why, 6.0f, ToastKind::Error); }

// The Clip event that plays the bounce file; `path` fits its file field (checked by the caller).
Event MakeBounceClip(const Project& project, const std::string& path, float start) {
    Event clip;
    clip.time = start;
    clip.shape = kKindClip;
    clip.userShapeIdx = -1;
    // Holds only until BounceToClip finds the clip's layer in the results and copies its duration.
    clip.duration = kClipDefaultDuration;
    clip.spread = 0.0f;
    clip.weightCenter = 0.3f;
    FillCurve(clip.weight, 0.5f);
    FillCurve(clip.intensity, 1.0f);
    clip.stereo = project.trackGroups[static_cast<std::size_t>(kGroupFxA)].stereo;
    SetEventPinnedFile(clip, path, nullptr);
    clip.hasPins = true;
    clip.locked = true;
    clip.clipFadeIn = 0.0f;
    clip.clipFadeOut = 0.0f;
    return clip;
}

}  // namespace

// The outputs are written only when it returns true. Two blocks at 1 to 3 s and 2 to 5 s give 1
// and 5; the gaps between blocks are part of the extent.
bool BounceAudibleExtent(const AudioEngine& engine, const std::set<int32_t>& events, float* start, float* end) {
    float lo = 0.0f;
    float hi = 0.0f;
    bool any = false;
    for (const RenderBlock& block : engine.blocks) {
        if (block.muted || block.sampleCount < 1 || block.samplesL.empty()) continue;
        if (events.count(block.eventIndex) == 0) continue;
        lo = any ? std::min(lo, block.start) : block.start;
        hi = any ? std::max(hi, block.start + block.duration) : block.start + block.duration;
        any = true;
    }
    if (!any || lo >= hi) return false;
    *start = lo;
    *end = hi;
    return true;
}

std::string WriteBounceClip(const AudioEngine& engine, const std::set<int32_t>& events, const std::string& folder,
                            const std::string& name, float* start, float* duration, BounceWriteStatus* status) {
    BounceWriteStatus ignored = BounceWriteStatus::Written;
    // A caller that passes no status gets a local one, so the code below can set the result
    // without testing for null.
    BounceWriteStatus& result = status != nullptr ? *status : ignored;
    float lo = 0.0f;
    float hi = 0.0f;
    if (!BounceAudibleExtent(engine, events, &lo, &hi)) {
        result = BounceWriteStatus::NothingAudible;
        return {};
    }
    const int32_t rate = engine.sampleRate.load();
    // One frame is added after rounding up: 2 s at 48000 Hz gives 96001 frames.
    const double frameCount = std::ceil((static_cast<double>(hi) - static_cast<double>(lo)) * rate) + 1.0;
    // Checked before the conversion to an integer and the two allocations. The condition is
    // written as a negated range so that a NaN frame count is refused too.
    if (rate < 1 || !(frameCount >= 1.0 && frameCount <= static_cast<double>(rate) * 3600.0)) {
        result = BounceWriteStatus::TooLong;
        return {};
    }
    const auto frames = static_cast<int64_t>(frameCount);

    std::vector<float> left(static_cast<std::size_t>(frames), 0.0f);
    std::vector<float> right(static_cast<std::size_t>(frames), 0.0f);
    // Blocks are added into the same two buffers, placed relative to lo, the time of the first
    // frame. The index b is passed along with the block, so the loop counts instead of iterating
    // by reference.
    for (std::size_t b = 0; b < engine.blocks.size(); ++b) {
        const RenderBlock& block = engine.blocks[b];
        if (events.count(block.eventIndex) == 0) continue;
        const float gain = std::clamp(engine.groupGain[static_cast<std::size_t>(std::clamp(block.group, 0, 2))].load(),
                                      0.0f, 2.0f);
        MixBlockToStereo(block, static_cast<int32_t>(b), engine, left.data(), right.data(), frames, rate, gain, lo);
    }
    // Limiting has to wait until every block is in the mix, because it acts on the sum.
    LimitStereo(engine, left.data(), right.data(), frames);

    // The name is taken before anything is written, so that a file of that name that appeared since the
    // name was chosen is never replaced; the writer then fills the empty file it finds.
    const std::string path = BouncePath(folder, name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        result = BounceWriteStatus::WriteFailed;
        return {};
    }
    ::close(fd);
    // If writing fails, the file is removed; it can only be the one created just above, as the
    // open would have failed on an existing one.
    if (!WriteBWFStereo(path, left.data(), right.data(), frames, rate, static_cast<double>(lo), name.c_str())) {
        ::unlink(path.c_str());
        result = BounceWriteStatus::WriteFailed;
        return {};
    }
    *start = lo;
    *duration = static_cast<float>(static_cast<double>(frames) / rate);
    result = BounceWriteStatus::Written;
    return path;
}

// If "Boom" exists the next try is "Boom 2". An empty result means that every number up to the
// limit is taken. The name is free only at the moment of the check, which is why WriteBounceClip
// creates the file exclusively.
std::string UniqueBounceFileName(const std::string& folder, const std::string& name) {
    if (!PathExists(BouncePath(folder, name))) return name;
    for (int32_t n = 2; n <= kLastBounceNumber; ++n) {
        std::string numbered = name + " " + std::to_string(n);
        if (!PathExists(BouncePath(folder, numbered))) return numbered;
    }
    return {};
}

std::string CleanBounceName(std::string_view name) {
    std::string clean;
    clean.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (RemovedFromBounceName(c)) continue;
        // Tested against the cleaned text, so dots and spaces are dropped until the first kept
        // character, and the file can't begin with a dot. For example ". a/b " becomes "ab".
        if (clean.empty() && (c == '.' || c == ' ')) continue;
        clean.push_back(ch);
    }
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    return clean.empty() ? std::string("Bounce") : clean;
}

void BounceToClip() {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    if (!project.hasResults || app.busyJob.busy.load()) return;
    std::set<int32_t> events;
    const auto count = static_cast<int32_t>(project.events.size());
    // Indices outside the event list are dropped. The set also keeps the rest unique and in
    // ascending order, which the removal below relies on.
    for (const int32_t index : app.selectedEvents) {
        if (index >= 0 && index < count) events.insert(index);
    }
    if (events.empty()) return;

    // The mix reads the cached blocks, so pending changes have to be rendered into them first.
    FlushDirtyRenderBlocks(engine, project.results);
    const std::string folder = GetBouncesDir();
    if (folder.empty()) {
        Fail(app, "there is no documents folder for Bounces");
        return;
    }
    char suggested[kBounceNameBytes] = {};
    SuggestBounceName(project, events, suggested, kBounceNameBytes, {});
    std::string base(suggested);
    if (base.empty()) base = EventShapeName(project, project.events[static_cast<std::size_t>(*events.begin())]);
    const std::string clean = CleanBounceName(base);
    const std::string name = UniqueBounceFileName(folder, clean);
    if (name.empty()) {
        Fail(app, "every file name for " + clean + " is taken");
        return;
    }
    // The Clip's file field must hold the whole path: a cut path would name another file.
    std::string tooLong;
    // The path is tried on a throwaway event before any audio is written, so a path that doesn't
    // fit leaves no file behind.
    Event probe;
    if (!SetEventPinnedFile(probe, BouncePath(folder, name), &tooLong)) {
        Fail(app, tooLong);
        return;
    }

    float start = 0.0f;
    float duration = 0.0f;
    BounceWriteStatus status = BounceWriteStatus::Written;
    const std::string path = WriteBounceClip(engine, events, folder, name, &start, &duration, &status);
    if (path.empty()) {
        switch (status) {
            case BounceWriteStatus::NothingAudible: Fail(app, "the selection has nothing audible"); break;
            case BounceWriteStatus::TooLong: Fail(app, "the selection is longer than one hour"); break;
            default: Fail(app, "could not write " + name + ".wav"); break;
        }
        return;
    }

    int32_t clipIndex = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        // The undo step has to come before the first change to the events, so that it holds the
        // state with the originals in place.
        PushUndo();
        Event clip = MakeBounceClip(project, path, start);
        clip.bounceSource.reserve(events.size());
        for (const int32_t index : events) {
            // Copied before RemoveEvents, after which these indices no longer point at the same
            // events. Times become relative to the clip: an event at 12.5 s in a clip starting at
            // 12 s is stored at 0.5 s.
            clip.bounceSource.push_back(project.events[static_cast<std::size_t>(index)]);
            clip.bounceSource.back().time -= start;
        }
        const std::vector<int32_t> removed(events.begin(), events.end());
        RemoveEvents(project, removed);
        // Goes from the highest index down, so that removing one can't shift the indices still to
        // come.
        for (auto it = events.rbegin(); it != events.rend(); ++it) RemoveEventFromSelection(app, *it);
        // Gets the event count from before the removal, the numbering that the indices in removed
        // belong to.
        DropEventsFromRenderCache(removed, count);

        clip.pinnedFileId = ClipFileIdentity(path);
        project.events.push_back(std::move(clip));
        // Taken after the removal and the append, so it is the clip's final index; the result
        // layer, the rendering and the selection below all use it.
        clipIndex = static_cast<int32_t>(project.events.size()) - 1;
        LoadClipEventResult(project, clipIndex);
        Event& placed = project.events.back();
        // The first layer belonging to the clip supplies the real duration. If there is none, the
        // default length stays.
        for (const LayerResult& layer : project.results) {
            if (layer.eventIdx == clipIndex) {
                placed.duration = layer.duration;
                break;
            }
        }
    }
    LoadWaveformPeaks(path.c_str());
    AssignTracks(project);
    RerenderEvent(clipIndex);
    CheckRenderCacheIntegrity();
    SeekPlayhead(engine, static_cast<double>(app.playheadTime));

    SelectSingleEvent(app, clipIndex);
    app.sidePanelTab = kTabEvents;
    app.scrollToSelection = true;
    app.busyJob.renderCacheStale.store(true, std::memory_order_release);
    app.projectDirty = true;
}
