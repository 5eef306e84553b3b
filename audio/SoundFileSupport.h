#pragma once
// What the sound-file readers of this folder share (SoundFileReader, DecodedAudioCache, SoundMeasures,
// WaveformPeaks): a libsndfile handle that closes itself, the supported-rate check, frame positions from
// times, and the first reserve of a region read. Internal to audio/; nothing outside it includes this.

#include <cstdint>
#include <memory>

#include <sndfile.h>

#include "audio/SoundFileReader.h"

// Interleaved samples decoded per sf_readf_float call by the region readers: large enough that
// libsndfile's own per-call cost vanishes, small enough to stay in cache while the chunk is spread into
// (or shaped into) the output, so a file is never held whole in interleaved form.
inline constexpr sf_count_t kChunkSamples = 8192;

// The longest region ReadSourceRegion and the decoded-audio cache read at once (seconds).
inline constexpr double kMaxRegionSeconds = 600.0;

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { CloseSoundFile(file); }
};
// An open sound file, closed when it goes out of scope.
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// Whether the readers take a file or a request at `rate` Hz (kMinSoundFileRate..kMaxSoundFileRate).
inline bool RateSupported(int64_t rate) { return rate >= kMinSoundFileRate && rate <= kMaxSoundFileRate; }

// rate × seconds to the nearest frame, in double precision (the times are f32 seconds: 0.7f × 48000
// truncated would be frame 33599); clamped far outside any file so that the conversion to an integer
// stays defined (NaN gives the lower bound).
sf_count_t FramesAt(double seconds, double rate);

// Frames to set aside per channel before reading a region of `frames`: the region as far as the file's
// size can hold it. A file of B bytes and C channels holds at most B ÷ C frames of uncompressed audio, so
// for those the region is reserved at once; a compressed file may hold more frames than bytes, or claim
// far more in its header than it holds, and gets at least 2^20 frames (4 MB of floats) and grows from
// there.
sf_count_t FirstReserve(SNDFILE* file, int channels, sf_count_t frames);

// trunc(frames × targetRate ÷ rate + 0.5), in integers: the length a region of `frames` takes at the
// target rate, rounded. Both rates lie in the supported range, so the product cannot overflow for any
// count of frames that fits in memory.
inline sf_count_t RoundedLength(sf_count_t frames, int32_t targetRate, int rate) {
    return (2 * frames * targetRate + rate) / (2 * static_cast<sf_count_t>(rate));
}
