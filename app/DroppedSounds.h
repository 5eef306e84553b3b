#pragma once
// Sound files dropped on the window: taken once per frame from the application state (the drop target
// left them there) and turned into a palette, a scene's Bed, files of the selected Bed, a new Bed, or
// one locked Clip event per file that is made audible at once. User-interface thread only; the Clips'
// blocks are appended under the engine mutex as records and rendered by the frame's materialisation.

#include <string>
#include <vector>

struct AppState;
struct AudioEngine;
struct LibraryManager;
struct Project;

// What a drop did.
enum class SoundDropResult {
    None,          // no files were waiting
    NotFound,      // no dropped file exists (said in a toast): nothing placed
    Palette,       // a palette was made and its renaming started
    PaletteFailed, // the palette took no file
    SceneBed,      // a Bed was added to the scene under the drop point
    BedFiles,      // the files were added to the selected Bed
    NewBed,        // Alt: the files became (or joined) one Bed
    Clips,         // one Clip per file
};

// Applies the first rule that fits to `droppedAudioFiles`, then empties it, clears `dropAltHeld` and
// resets `sceneDropTarget` to -1. Paths that name no file are left out first, logged and said in a toast
// (""x.wav" was not found and not placed", or "Nothing placed — "x.wav" was not found" when none is left;
// several are counted: "2 dropped files were").
SoundDropResult TakeDroppedSoundFiles(AppState& app, Project& project, AudioEngine& engine, LibraryManager& library);

// Rule 5 alone: one locked Clip event per file at the playhead, all selected (the last primary), one
// block per layer published to the engine as a record waiting for its first render (the frame's
// materialisation renders it: no file is decoded here), the engine sought to the playhead. A path too long for
// an event's file field is refused with a toast; the others are placed. Returns the number placed.
int32_t PlaceDroppedClips(AppState& app, Project& project, AudioEngine& engine, const std::vector<std::string>& paths);
