#pragma once
// The layer rows of the events list without drawing: mute, the ban that keeps a disliked sound silent,
// like and dislike, the layer volume, the audition of one layer, the name's cut to its room and the
// channel layout of the layer's file.
//
// Called on the UI thread while it holds the project mutex (the rows' try-lock). Render blocks change
// under the engine mutex; the solo block index and the playing flag are atomics the audio thread reads.
// Layers a ban muted are remembered by id in AppState::banMutedLayers, so that lifting the ban unmutes
// exactly those and leaves the user's own mutes alone.

#include <cstdint>
#include <functional>
#include <string>

struct AppState;
struct AudioEngine;
struct LayerResult;
struct LibraryManager;
struct Project;
struct VideoPlayer;

// The layer index is in the project's layer list.
bool LayerIndexValid(const Project& project, int32_t layer);

// Layers of Clip and Bed events and Alloy layers have no history, like or dislike buttons.
bool LayerHasSoundButtons(const Project& project, int32_t layer);

// Every render block of layer `layer` gets `muted` (engine mutex).
void SetLayerBlocksMuted(AudioEngine& engine, int32_t layer, bool muted);

// The mute button: toggles a layer whose file is not banned (one undo step); a banned layer's click
// does nothing (false).
bool ToggleLayerMute(Project& project, AudioEngine& engine, int32_t layer);

// Every frame for a shown row: a layer of a banned file that is not muted becomes muted, remembered as
// muted by the ban.
void EnforceLayerBan(AppState& app, Project& project, AudioEngine& engine, int32_t layer);

// Lifts the ban of the file: the layers of that file the ban muted are unmuted with their blocks.
void LiftBan(AppState& app, Project& project, AudioEngine& engine, const std::string& path);

// Like (one undo step): unpins a pinned sound; otherwise lifts a ban of it, then pins it on the event.
void LikeLayer(AppState& app, Project& project, AudioEngine& engine, int32_t layer);

// Dislike (one undo step): bans a sound (unpinned first) and silences every block of that file; a second
// click lifts the ban.
void DislikeLayer(AppState& app, Project& project, AudioEngine& engine, int32_t layer);

// The volume field's value: 20 log10(userVolume), or -60 for a silent layer.
float LayerVolumeDb(const LayerResult& layer);

// A volume change: userVolume = 10^(dB/20) clamped to 0..2; each block of the layer keeps its gain
// chain and is scaled by new / old userVolume (a silent layer's blocks take f × layerGain × userVolume,
// f 0.7 above weight 0.7). No undo step.
void SetLayerVolumeDb(Project& project, AudioEngine& engine, int32_t layer, float db);

// The name's click: on the soloed layer ends the solo; on another layer solos its first block and plays
// from the layer's start (the video follows). False when no block belongs to the layer.
bool AuditionLayer(AppState& app, const Project& project, AudioEngine& engine, VideoPlayer& player, int32_t layer);

// The name cut to `room`: a name of 4 or more characters wider than the room becomes the longest prefix
// that fits with "…" (at least one character). `width` measures a text.
std::string FitLayerName(const std::string& name, float room, const std::function<float(const std::string&)>& width);

// "Channel layout": sets the file's interpretation and, when it changed, pushes an undo step and asks to
// rebuild the events with layers of that file (mode 4). False when nothing changed.
bool SetLayerChannelLayout(AppState& app, Project& project, LibraryManager& manager, const std::string& path,
                           int32_t mode);
