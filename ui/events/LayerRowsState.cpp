/*
 * Edits a layer's mute, ban, pin, volume, solo and channel layout, and carries mute, volume and
 * solo over to the render blocks whose resultIndex names the layer. Project and blocks hold
 * separate mute flags, so a change has to reach both. DislikeLayer and EnforceLayerBan note in
 * banMutedLayers which layers a ban silences, and LiftBan takes those ids out again. Where an
 * action makes an undo step, PushUndo runs before the project is changed.
 */
#include "ui/events/LayerRowsState.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "library/ChannelInterpretation.h"
#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "model/EventPins.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

namespace {

// Has no range check: callers test LayerIndexValid first or loop within the list. The reference is
// writable, so take it after PushUndo where an undo step is made.
LayerResult& LayerAt(Project& project, int32_t layer) { return project.results[static_cast<size_t>(layer)]; }

bool EventOfLayerValid(const Project& project, int32_t layer) {
    const int32_t e = project.results[static_cast<size_t>(layer)].eventIdx;
    return e >= 0 && e < static_cast<int32_t>(project.events.size());
}

FileRef RefOf(const LayerResult& layer) {
    FileRef ref;
    ref.id = layer.fileId;
    ref.path = layer.filepath;
    return ref;
}

}  // namespace

bool LayerIndexValid(const Project& project, int32_t layer) {
    return layer >= 0 && layer < static_cast<int32_t>(project.results.size());
}

bool LayerHasSoundButtons(const Project& project, int32_t layer) {
    if (!LayerIndexValid(project, layer) || !EventOfLayerValid(project, layer)) return false;
    const LayerResult& l = project.results[static_cast<size_t>(layer)];
    const int32_t kind = project.events[static_cast<size_t>(l.eventIdx)].shape;
    return kind != kKindClip && kind != kKindBed && l.procMode != 3;
}

// Locks the engine mutex itself; a caller that already holds it would deadlock, since std::mutex
// is not recursive.
void SetLayerBlocksMuted(AudioEngine& engine, int32_t layer, bool muted) {
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (RenderBlock& block : engine.blocks) {
        if (block.resultIndex == layer) block.muted = muted;
    }
}

bool ToggleLayerMute(Project& project, AudioEngine& engine, int32_t layer) {
    if (!LayerIndexValid(project, layer)) return false;
    // Read through a const view, so that no writable reference is taken before the snapshot.
    if (ProjectIsBanned(project, std::as_const(project.results)[static_cast<size_t>(layer)].filepath)) return false;
    // The snapshot comes before the writable reference: a reference kept across it writes unseen by the
    // undo tracking.
    PushUndo();
    LayerResult& l = LayerAt(project, layer);
    l.muted = !l.muted;
    ++project.listRevision;
    SetLayerBlocksMuted(engine, layer, l.muted);
    return true;
}

void EnforceLayerBan(AppState& app, Project& project, AudioEngine& engine, int32_t layer) {
    if (!LayerIndexValid(project, layer)) return;
    LayerResult& l = LayerAt(project, layer);
    // A layer that is muted already is not recorded, so lifting the ban later leaves the user's
    // mute in place. It also makes the frames after the first one return here.
    if (l.muted || !ProjectIsBanned(project, l.filepath)) return;
    l.muted = true;
    app.banMutedLayers.insert(l.id);
    ++project.listRevision;
    SetLayerBlocksMuted(engine, layer, true);
}

// Pushes no undo step of its own; LikeLayer and DislikeLayer have pushed one before they call it.
// The file must leave the ban list too, or EnforceLayerBan would mute the layers again on the next
// frame.
void LiftBan(AppState& app, Project& project, AudioEngine& engine, const std::string& path) {
    UnbanFile(project, path);
    const auto n = static_cast<int32_t>(project.results.size());
    for (int32_t i = 0; i < n; ++i) {
        LayerResult& l = LayerAt(project, i);
        // erase both asks and forgets: it returns 0 for a layer the ban did not mute. If layers 2
        // and 5 use the file and the user had muted 5 before the ban, 2 alone is unmuted. The path
        // test comes first, so ids of other files stay in the set.
        if (l.filepath != path || app.banMutedLayers.erase(l.id) == 0) continue;
        l.muted = false;
        SetLayerBlocksMuted(engine, i, false);
    }
    ++project.listRevision;
}

void LikeLayer(AppState& app, Project& project, AudioEngine& engine, int32_t layer) {
    if (!LayerIndexValid(project, layer) || !EventOfLayerValid(project, layer)) return;
    PushUndo();
    const LayerResult& l = LayerAt(project, layer);
    // A copy, so the path does not hang on the layer reference while the calls below change the
    // project.
    const std::string path = l.filepath;
    Event& event = project.events[static_cast<size_t>(l.eventIdx)];
    if (EventHasPin(event, path)) {
        UnpinEventFile(event, path);
        return;
    }
    // Like and ban exclude each other on this event: the ban goes before the pin is set, just as
    // DislikeLayer removes the pin before it bans.
    if (ProjectIsBanned(project, path)) LiftBan(app, project, engine, path);
    PinEventFile(event, path, RefOf(LayerAt(project, layer)));
}

void DislikeLayer(AppState& app, Project& project, AudioEngine& engine, int32_t layer) {
    if (!LayerIndexValid(project, layer) || !EventOfLayerValid(project, layer)) return;
    PushUndo();
    const LayerResult& l = LayerAt(project, layer);
    const std::string path = l.filepath;
    if (ProjectIsBanned(project, path)) {
        LiftBan(app, project, engine, path);
        return;
    }
    Event& event = project.events[static_cast<size_t>(l.eventIdx)];
    if (EventHasPin(event, path)) UnpinEventFile(event, path);
    // The layers the ban is about to mute; those muted already stay the user's.
    for (const LayerResult& other : project.results) {
        if (other.filepath == path && !other.muted) app.banMutedLayers.insert(other.id);
    }
    // Has to follow the loop above, which needs the mute flags as they were before the ban.
    BanProjectFile(project, path, RefOf(l));
    ++project.listRevision;
    // Taken this late because LiftBan above locks the same mutex through SetLayerBlocksMuted.
    std::lock_guard<std::mutex> lock(engine.mutex);
    const auto n = static_cast<int32_t>(project.results.size());
    for (RenderBlock& block : engine.blocks) {
        // A block whose index is negative or past the list is passed over before the index is used
        // for the lookup.
        if (block.resultIndex >= 0 && block.resultIndex < n &&
            project.results[static_cast<size_t>(block.resultIndex)].filepath == path) {
            block.muted = true;
        }
    }
}

float LayerVolumeDb(const LayerResult& layer) {
    // The floor avoids the logarithm of zero and meets the curve without a jump, as 0.001 is
    // exactly -60 dB. A volume of 0.5 shows about -6.
    return layer.userVolume <= 0.001f ? -60.0f : 20.0f * std::log10(layer.userVolume);
}

void SetLayerVolumeDb(Project& project, AudioEngine& engine, int32_t layer, float db) {
    if (!LayerIndexValid(project, layer)) return;
    LayerResult& l = LayerAt(project, layer);
    const float old = l.userVolume;
    // +12 dB would be 3.98 and is cut to 2; -60 dB gives 0.001, not 0, so the ratio below still
    // works when the volume is raised again.
    l.userVolume = std::clamp(std::pow(10.0f, db / 20.0f), 0.0f, 2.0f);
    const float f = l.weight > 0.7f ? 0.7f : 1.0f;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (RenderBlock& block : engine.blocks) {
        if (block.resultIndex != layer) continue;
        if (old > 1e-6f) {
            // From 0.5 to 1.0 a block gain of 0.3 becomes 0.6, and the other factors in the gain
            // stay as they are.
            StoreBlockGain(block, LoadBlockGain(block) * (l.userVolume / old));
        } else {
            // With an old volume near zero the ratio is unusable, so the gain is built anew:
            // weight 0.8, layerGain 0.5 and volume 1 give 0.35.
            StoreBlockGain(block, f * l.layerGain * l.userVolume);
        }
    }
}

bool AuditionLayer(AppState& app, const Project& project, AudioEngine& engine, VideoPlayer& player, int32_t layer) {
    if (!LayerIndexValid(project, layer)) return false;
    // Ends the solo but leaves playback running and the playhead where it is.
    if (app.auditionLayerIndex == layer) {
        engine.soloBlock.store(-1);
        app.lastSoloLayer = app.auditionLayerIndex;
        app.auditionLayerIndex = -1;
        return true;
    }
    // The block is looked up before any state changes, so a layer without blocks leaves a running
    // solo of another layer untouched. The lock covers the search alone and is released before the
    // seek.
    int32_t first = -1;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (size_t b = 0; b < engine.blocks.size(); ++b) {
            if (engine.blocks[b].resultIndex == layer) {
                first = static_cast<int32_t>(b);
                break;
            }
        }
    }
    if (first < 0) return false;
    engine.soloBlock.store(first);
    app.auditionLayerIndex = layer;
    app.lastSoloLayer = layer;
    const float t = project.results[static_cast<size_t>(layer)].startTime;
    SeekPlayhead(engine, static_cast<double>(t));
    engine.playing.store(true);
    app.isPlaying = true;
    app.playheadTime = t;
    if (player.loaded) {
        SeekVideo(player, t);
        // The video is sought in any case but started just when the time lies inside it: with
        // offset 2 and duration 10, second 2 plays and second 12 does not.
        if (t >= player.startOffset && t < player.startOffset + player.durationSec) PlayVideo(player);
    }
    return true;
}

std::string FitLayerName(const std::string& name, float room, const std::function<float(const std::string&)>& width) {
    if (name.size() < 4 || width(name) <= room) return name;
    static const std::string kEllipsis = "\xE2\x80\xA6";
    const float ellipsis = width(kEllipsis);
    size_t keep = 1;
    // Tries cuts from the longest prefix down, where n counts the bytes kept. If none fits
    // together with the ellipsis, keep stays 1. In "Bärte" n = 2 is skipped, because byte 2 is the
    // second half of the "ä".
    for (size_t n = name.size() - 1; n >= 1; --n) {
        if ((name[n] & 0xC0) == 0x80) continue;  // never cut inside a UTF-8 character
        if (width(name.substr(0, n)) + ellipsis <= room) {
            keep = n;
            break;
        }
    }
    return name.substr(0, keep) + kEllipsis;
}

bool SetLayerChannelLayout(AppState& app, Project& project, LibraryManager& manager, const std::string& path,
                           int32_t mode) {
    if (GetFileChannelInterpretation(path) == mode) return false;
    // Handed to SetFileInterpretation to store a library's index; a failed write leaves its reason
    // in the manager as text for the user.
    const LibraryIndexWriter write = [&manager](const std::string& file, const LibraryIndex& library) {
        std::string reason;
        if (WriteLibraryIndex(library, file, &reason)) return true;
        manager.indexWriteError = IndexWriteErrorText(library.name, reason);  // shown by the frame
        return false;
    };
    // A refusal returns before the undo step and the build request, so neither is left behind for
    // a change that did not happen.
    if (!SetFileInterpretation(manager.libraries, manager.indexDir, path, mode, write)) return false;
    manager.channelInfoDirty = 1;
    PushUndo();
    BuildRequest& request = app.buildRequest;
    request.eventIndices.clear();
    for (const LayerResult& l : project.results) {
        if (l.filepath != path || l.eventIdx < 0 || l.eventIdx >= static_cast<int32_t>(project.events.size())) continue;
        // An event with several layers of the file is listed once: layers on events 3, 1, 3 give
        // 1, 3 after the sort.
        if (std::find(request.eventIndices.begin(), request.eventIndices.end(), l.eventIdx) == request.eventIndices.end()) {
            request.eventIndices.push_back(l.eventIdx);
        }
    }
    std::sort(request.eventIndices.begin(), request.eventIndices.end());
    for (const int32_t e : request.eventIndices) project.events[static_cast<size_t>(e)].locked = false;
    // The layout has changed even if no event uses the file, so the result is still true, but mode
    // 0 goes with the empty list.
    request.mode = request.eventIndices.empty() ? 0 : 4;
    return true;
}
