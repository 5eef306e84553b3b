#pragma once
// What the event context menu does, without drawing: the selection's summary that chooses labels and
// enables items, and each item's action on the selected events (lock, hero, rebuild, group, ungroup, the
// variation settings). Delete is the shell's DeleteSelection. The menu itself (DrawEventContextMenu) is
// drawn by EventContextMenu.cpp.
//
// Actions change event and layer lists that a non-modal job reads under the project mutex, so the menu
// offers them only while its frame holds that mutex. UI thread only.

#include <cstdint>
#include <string>

struct AppState;
struct AudioEngine;
struct Project;

// The valid selected events as the menu sees them.
struct EventMenuSummary {
    int32_t validCount = 0;
    bool allLocked = true;   // also with none valid: the label then reads "Unlock"
    bool allHero = true;
    bool anyClip = false;
    bool anyFolder = false;
    int32_t revertIndex = -1;  // the one selected event when it is a bounced Clip, else -1
};
EventMenuSummary SummariseMenuSelection(const AppState& app, const Project& project);

// Which items may be chosen this frame.
struct EventMenuEnabled {
    bool edit = false;     // Lock, Hero, Group, Delete: the frame holds the project
    bool rebuild = false;  // (built layers or a Clip selected), no job running, the project held
    bool bounce = false;   // a selection, built layers, no job running, the project held
    bool exportVariations = false;
    bool ungroup = false;  // a selected event in a group, the project held
};
EventMenuEnabled EventMenuItemsEnabled(const AppState& app, const EventMenuSummary& s, bool hasResults, bool busy,
                                       bool projectHeld);

// Lock: one undo step; every valid selected event locked unless all were.
void ToggleLockSelected(AppState& app, Project& project);

// Hero: one undo step; every valid selected event a hero unless all were; the toggled events are
// unlocked and rebuilt (build mode 4 over them), other events keep their locks and sounds.
void ToggleHeroSelected(AppState& app, Project& project);

// Rebuild: one undo step; Clips are reloaded from their files and rendered at once (their duration the
// first layer's); other events are unlocked and posted as build mode 3 (one selected event) or 4.
void RebuildSelected(AppState& app, Project& project, AudioEngine& engine);

// Group: one undo step; the selected events get a folder name no group uses, which is linked, unfolded
// and opened for renaming in the events list. Returns the name.
std::string GroupSelected(AppState& app, Project& project);
// Ungroup: one undo step; the selected events leave their groups.
void UngroupSelected(AppState& app, Project& project);

// The name the Export Variations sub-menu offers when it opens: the selection's suggested group name,
// else the first selected event's user shape or kind name; made safe for a folder.
std::string DefaultVariationName(const AppState& app, const Project& project);

// The variation settings' steps: the count within [1, 999]; the rate 44100 -> 48000 -> 96000 -> 44100
// (anything else 48000); the bit depth 16 -> 24, anything else 16; the channels 1 -> 2, anything else 1.
int32_t ClampVariationCount(int32_t count);
int32_t NextVariationRate(int32_t rate);
int32_t ShownVariationRate(int32_t rate);  // a stored rate that is none of the three shows as 48000
int32_t NextVariationBits(int32_t bits);
int32_t NextVariationChannels(int32_t channels);
