#pragma once
// "Next sound" for one placed layer: another library sound drawn with the builder's own scoring, placed
// where the layer's kind places its sounds, the layer's current sound kept in its history first. Also the
// narrowing of an event's candidates to a pinned sound and its nearest neighbours by descriptors.
//
// NextLayerSound runs as the one busy job (never beside a build, so the unlocked segment-measure caches
// are safe). It holds the project mutex only while it copies what it needs of the project at the start,
// while it takes the pick counter, and while it writes the chosen sound into the layer; scoring and the
// reading of sound files happen outside it, on copies, so the interface thread can draw meanwhile.

#include <cstdint>
#include <string_view>
#include <vector>

struct LibraryFile;
struct LibraryIndex;
struct Project;

// Gives layer `layerIndex` a new library sound. False, with the layer and its history unchanged, for an
// index outside the layer list, a layer whose event does not exist, an Alloy layer, or when no other
// sound can be drawn (no candidates, nothing scores, everything left is already used by the event).
// On success the layer's former sound is the last history entry, the layer is live and unmuted, and the
// project's pick and build counters have moved on. A new pitch variation replaces the old one; a Fill
// layer keeps its place and fades but not its chunk plan (the render plans the new file again); the
// placeholder, unreadable and cut-short marks of the old source are cleared. The draw mixes the pick counter, the builder clock
// (BuildClockSeconds) and the layer index, so the same project, clock and libraries give the same sound.
bool NextLayerSound(Project& project, int32_t layerIndex, const std::vector<LibraryIndex>& libraries);

// How far apart two sounds are by their descriptors (band energies, weight, high share, zero-crossing
// rate, flatness, harmonicity and crest factor); 0 for the same record.
float SoundDescriptorDistance(const LibraryFile& a, const LibraryFile& b);

// The distance below which a candidate counts as similar, and how many neighbours are kept.
inline constexpr float kSimilarSoundDistance = 1.5f;
inline constexpr int32_t kSimilarSoundCount = 5;

// The first candidate whose path is `referencePath`, followed by at most five other candidates closer to
// it than 1.5, nearest first (equal distances in candidate order). A copy of the candidates when no
// candidate has that path.
std::vector<const LibraryFile*> FindSimilarSounds(const std::vector<const LibraryFile*>& candidates,
                                                  std::string_view referencePath);
