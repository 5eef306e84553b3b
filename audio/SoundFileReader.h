#pragma once
// Cutting a time region out of a sound file as float samples at a requested rate, and two small file
// queries. Every sound the program plays, renders or exports comes through here. libsndfile reads every
// file; only regular files are opened (a FIFO or device named like a sound file never blocks a reader).
//
// Failure is a false result (or an empty output), never an exception or a message: the renderer turns an
// unreadable source into silence and marks the layer missing, and SoundFileReadStatus says why the read
// failed. A read that runs out of memory fails like any other. Every reader closes its file before it
// returns and keeps no state between calls, so all of them may run on any thread at once.
//
// Reads are sized by what the caller asks for (the region, a layer's length), never by what a file's
// header claims: the sample vectors grow as frames arrive, so a header that promises more frames than the
// file holds costs nothing, and files and requests at rates outside kMinSoundFileRate..kMaxSoundFileRate
// are refused (a header that says 1 Hz would otherwise turn kilobytes of file into gigabytes of samples
// once resampled to the project's rate).
//
// Frame positions are rate × time in double precision, rounded to the nearest frame: the times are f32
// seconds, and a single-precision product is off by whole frames past 349 s at 48 kHz.

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio/ChannelLayout.h"

struct LayerResult;
struct RenderBlock;

// The sample rates the readers take, of a file and of a request (Hz): from the lowest rate anything is
// recorded at to twice the highest studio rate. Outside them a read fails with a status.
inline constexpr int32_t kMinSoundFileRate = 1000;
inline constexpr int32_t kMaxSoundFileRate = 768000;

// Why the last reader call on this thread failed, as one sentence for a status line or a log, such as
// "Sound file sample rate 1 Hz is outside the supported range (1000 to 768000 Hz)"; empty after a read
// that succeeded. Every reader below sets it before it returns.
std::string SoundFileReadStatus();
// The errno behind that status when opening or reading the file failed with an error of the system (EIO
// from a failing disk: "Sound file could not be read: Input/output error"); 0 after a read that succeeded,
// and after one that failed for what the file holds or what was asked of it (a layout refused, a region
// outside the file) or for a file that is missing. An export tells by it a file that could not be read from
// one that only does not suit the form it tried.
int SoundFileReadStatusError();

struct AudioFileInfo {
    int32_t channels = 0;
    float durationSeconds = 0.0f;  // frames ÷ sample rate; 0 when the rate is not positive
};

// Opens a regular file for reading (the path's bytes as they are). nullptr when the path is not a regular
// file or libsndfile cannot read it. The file is read through a buffer of the handle's own (libsndfile
// alone would make a system call for every few kilobytes). The caller closes the handle with
// CloseSoundFile, never with sf_close, which would leave the buffer and the descriptor open.
SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info);
// Closes a handle OpenSoundFile gave (nullptr does nothing).
void CloseSoundFile(SNDFILE* file);

// A read error is never the end of a file. libsndfile takes any short read for the end, so a handle whose
// read fails (EIO from a failing disk or a network file system that dropped out) stops delivering frames
// there, and keeps the error: every reader that gets fewer frames than it asked for asks this, and fails
// with "Sound file could not be read: Input/output error" instead of taking what came for the whole file.
// The errno of the handle's first failed read; 0 while none failed (or for a handle not from OpenSoundFile).
int SoundFileReadError(SNDFILE* file);
// For the program's readers of their own (the waveform summaries, the sound measures, the recipe preview):
// after a read of `file` that came up short, whether a read of it failed. When one did, this thread's
// status says so as the readers below say it ("Sound file could not be read: Input/output error", with
// SoundFileReadStatusError); at the real end of the file the status is left as it was.
bool SoundFileShortReadFailed(SNDFILE* file);
// Empties this thread's status, as every reader does when it starts.
void ClearSoundFileReadStatus();
// After OpenSoundFile gave nullptr to such a reader: the status says so as the readers below say it
// ("Sound file could not be opened", with the system's cause when there is one).
void NoteSoundFileOpenFailed();
// The errno with which the last OpenSoundFile on this thread failed to open or read the file; 0 after an
// open that succeeded or a file that is no sound file libsndfile takes.
int SoundFileOpenError();
// The system's text for the last read (or open) of `path` that failed other than for a missing file
// ("Input/output error"), kept for the life of the program; empty when none ever failed.
std::string SoundFileReadFailure(const std::string& path);

// Channels and duration of the file, cached by path for the life of the program: a file that cannot be
// opened is remembered as {0, 0} and not tried again.
AudioFileInfo GetAudioFileInfo(const std::string& path);

// Bits per sample of a libsndfile subtype (the low 16 bits of the format word): 8, 24, 32, 64, else 16.
int32_t BitsForSubtype(int16_t subtype);

// A multichannel region for rendering: one vector per file channel at `targetRate` (16-tap windowed sinc,
// new length rounded) and the channel roles. At most 600 s. Accepts files of 3 to 12 channels with a known
// speaker layout, and, when `ambisonic` is given, 4-channel B-format files (delivered in AmbiX order W, Y,
// Z, X with empty roles and *ambisonic = 1). Mono, stereo and Discrete files are refused. A start at or
// past the file's end fails (the file may have been shortened since the layer was placed).
bool ReadSourceRegion(const std::string& path, float start, float duration, int32_t targetRate,
                      std::vector<std::vector<float>>& channels, std::vector<int32_t>& roles, uint8_t* ambisonic);

// The readers below take `headHandle` seconds before the start and `tailHandle` seconds after the end as
// well (as far as the file has them); `preRoll` receives how many output frames lie before the requested
// start. They resample linearly (new length truncated) and have no length cap of their own; a region whose
// output would not fit 2^31 - 1 frames fails. Start 0 and a duration of 999999 s read the whole file.

// The average of all channels. True when the output is not empty.
bool ReadSourceRegionMono(const std::string& path, float start, float duration, float headHandle, float tailHandle,
                          int32_t targetRate, std::vector<float>& out, int32_t& preRoll);

// Channels 0 and 1 (further channels dropped, stereo = 1), or the mono channel in `left` with `right`
// emptied (stereo = 0). True when left is not empty.
bool ReadSourceRegionStereo(const std::string& path, float start, float duration, float headHandle,
                            float tailHandle, int32_t targetRate, std::vector<float>& left, std::vector<float>& right,
                            int32_t& preRoll, uint8_t& stereo);

// Every channel as stored in the file. True when there is at least one channel and channel 0 is not empty.
bool ReadSourceRegionAllChannels(const std::string& path, float start, float duration, float headHandle,
                                 float tailHandle, int32_t targetRate, std::vector<std::vector<float>>& channels,
                                 int32_t& preRoll, int32_t& channelCount);

// A layer's source segment (filepath, sourceOffset, sourceDuration) with its layout, for export. Files of a
// known layout, and 4-channel B-format files (delivered in AmbiX order).
bool LoadLayerSourceForExport(const LayerResult& layer, int32_t targetRate, int32_t channelOrder,
                              std::vector<std::vector<float>>& channels, ChannelLayoutInfo& layout);

// A fill layer for export: its source's channels assembled from the block's fill plan (segments of source
// start counted from the layer's sourceOffset, length and equal-power crossfade, in frames at the target
// rate) over the layer's duration. Only
// the stretches of the source that land inside the layer are read, piece by piece, and each is resampled
// exactly as the whole source resampled at once would be; memory follows the layer's length, not the
// source's.
bool LoadLayerRegionForExport(const LayerResult& layer, const RenderBlock& block, int32_t targetRate,
                              int32_t channelOrder, std::vector<std::vector<float>>& channels,
                              ChannelLayoutInfo& layout);

// The layout of the file from its channel map and the channel-order preference, ignoring the per-file
// interpretation; a file that does not open counts as one channel.
void ReadFileChannelLayout(ChannelLayoutInfo& layout, const std::string& path);
