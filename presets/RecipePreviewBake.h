#pragma once
// The bake of one recipe's preview sound, in steps that can be checked alone: the mono mix of a private
// engine's blocks, the level and trim of the mixed buffer, and the write through "<path>.tmp" and one
// rename. BakeRecipePreview (RecipePreview.h) chains them on its own private project and engine; nothing
// here touches the open project or the live engine.

#include <cstdint>
#include <string>
#include <vector>

struct AudioEngine;
struct Event;
struct EventPreset;

inline constexpr int32_t kPreviewRate = 48000;

// The length base of a preview: the recipe's duration held to 0.3..30 s.
float PreviewBaseDuration(const EventPreset& preset);

// The event a bake builds: a default event with the recipe's settings, curves and library filter (and, for
// a Clip recipe with a file, its file and Clip fields) at time syncOffset, lasting `duration`.
Event MakePreviewEvent(const EventPreset& preset, float duration);

// The number of samples a bake mixes: the latest block end (0 without blocks) cut to maxSeconds, × 48000,
// truncated.
int64_t PreviewSampleCount(const AudioEngine& engine, double maxSeconds);

// Every unmuted block of the engine mixed into `n` mono samples at 48 kHz from time 0: default fades held
// to the block, the sum of a stereo block's channels halved, the block's gains and its event curve (or its
// own gain curves); no pan, group gain, master or reverb.
std::vector<float> MixPreviewBlocks(const AudioEngine& engine, int64_t n);

// A peak above 0.001 brought to 0.708; trailing samples below 0.00001 cut, the last kept samples faded out
// linearly over at most 480 samples. An all-silent buffer comes back empty.
void FinishPreviewSamples(std::vector<float>& samples);

// Writes the samples as 16-bit mono 48 kHz to "<path>.tmp" and renames it onto `path`; false (no
// temporary left behind) when either step fails.
bool WritePreviewFile(const std::string& path, const std::vector<float>& samples);
