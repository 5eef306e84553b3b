#pragma once
// Adding events to and removing them from the project's event list as whole units: an empty Bed or a
// chosen sound file as a Clip at the playhead, removing events with their layers, and turning a bounced
// Clip back into the events it was made from. The event index is an event's identity: removing an event
// renumbers every later one, and these operations keep the layers' eventIdx in step.

#include <cstdint>
#include <string>
#include <vector>

struct Project;

// The identity of a Clip's file: its quick content hash identified by hash and size in the process-wide
// file identities; empty when the file cannot be hashed.
std::string ClipFileIdentity(const std::string& path);

// Places an empty, locked Bed at the playhead (one undo step), selects it and marks the project changed.
void AddDefaultEventAtPlayhead();

// Asks for a sound file ("Place Audio File") and places it as a locked Clip at the playhead with its
// layer; the audio is rendered by the "Updating audio…" job on a later frame. Nothing happens without
// the open-file hook, when the dialog is cancelled or when the path cannot be stored whole.
void PlaceAudioFile();

// Removes the event and its layers; the layers of later events follow the renumbering. An index out of
// range changes nothing. No undo snapshot, no selection or render-cache update: callers do those.
void RemoveEvent(Project& project, int32_t index);

// Removes several events (any order, repeats and indices out of range ignored) in one pass over the
// layers and one over the events: the same result as RemoveEvent for each index from the highest down.
void RemoveEvents(Project& project, const std::vector<int32_t>& indices);

// Replaces a bounced Clip by copies of the events it was bounced from, at the Clip's time plus their
// offsets: Clips and Beds get their layers at once, other kinds are queued as one build of the listed
// events. Does nothing for an event that is not a bounced Clip.
void RevertClipToSource(int32_t index);
