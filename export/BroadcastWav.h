#pragma once
// The broadcast WAV writers of the export: 24-bit PCM files with a "bext" chunk whose time reference
// places the file on the receiving workstation's timeline. One writer per channel shape (mono essence and
// track files, stereo mixes, stems, clips and bounces, any channel count for surround and ambisonic
// layouts), the channel-mask rewrite of finished WAVE_FORMAT_EXTENSIBLE files, and the rule that makes
// float samples safe to convert. Everything is written through RiffWavWriter.
//
// The writers are free functions without shared state: every buffer and file handle is local to a call, so
// calls on different paths may run at once on any thread. They report failure by returning false and never
// leave a partly written file behind; each failure prints one "[Export] ..." line on standard output. Each
// writer takes an optional `error` that gets the errno of a failed open, write or close (ENOSPC, EFBIG or
// EDQUOT for a full disk), and 0 when it refused its input without touching the disk or for success. A
// relative path is taken in the open folder `folder` (AT_FDCWD: the working folder): an export writes
// relative to the folders it opened, never through a path that might since lead elsewhere.

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

struct RenderBlock;

// Originator of every exported file, and the description of a file whose caller gives none.
inline constexpr const char* kBwfOriginator = "Quorvane";
inline constexpr const char* kBwfDefaultDescription = "Quorvane export";

// Every writer refuses a file longer than one hour (sampleRate × 3600 frames, inclusive).
// True when `frames` (at least 1) of `channels` 24-bit channels at `sampleRate` may be written: within the
// hour and within the 4 GiB a RIFF file can hold (a 7.1.4 hour at 96 kHz cannot). Callers test it before
// they allocate or render a range, so a kind refuses early instead of failing in the writer.
bool BwfLengthAllowed(int64_t frames, int32_t sampleRate, int32_t channels);

// The "bext" time reference of a file starting `startSeconds` into the receiving timeline: sampleRate ×
// startSeconds in double precision, rounded to the nearest sample as every start the export writes is
// (half away from zero). False (and 0) for a start that is negative or not finite, or a
// product beyond 64 bits; the writers then log the "BEXT timecode failed" line and write 0.
bool BwfTimeReference(int32_t sampleRate, double startSeconds, uint64_t* reference);

// The sample of the receiving timeline where a file starts that begins `position` seconds into ours, when
// ours starts `startSeconds` into the receiving one: the start rounded to the nearest sample plus the whole
// samples of the position, truncated as the mix places a block at that time. Every WAV file and AAF clip of
// an export is placed by it, so that they agree to the sample with each other and with the mix. INT64_MIN
// (a reference the writers refuse) for a sum that is not finite or beyond ±4 × 10^18.
int64_t TimelineReferenceSamples(double startSeconds, double position, int32_t sampleRate);

// The sample of the receiving timeline where the mix plays `block`: TimelineReferenceSamples of the block's
// own start, the single-precision time the mix and the WAV writers take (a deconflicted layer's start plus
// its offset, summed once, where the builder placed the block). Every clip of an export, a clip WAV file or
// an AAF clip, is placed by it.
int64_t BlockTimelineSample(double startSeconds, const RenderBlock& block, int32_t sampleRate);

// `samples` as the seconds the writers take: they turn it back into exactly `samples` (below 2^52).
double ReferenceSeconds(int64_t samples, int32_t sampleRate);

// Makes `count` floats safe to convert, in place (see SanitizedSample); nothing for a count of 0 or less.
void SanitizeSamples(float* samples, int64_t count);

// One channel of `frames` samples. False without a message for frames below 1.
bool WriteBWFClipMono(const std::string& path, const float* samples, int32_t frames, int32_t sampleRate,
                      double startSeconds, const char* description, int* error = nullptr, int folder = AT_FDCWD);

// Two channels: file channel 1 is `left`, channel 2 `right`, each `frames` samples.
bool WriteBWFStereo(const std::string& path, const float* left, const float* right, int64_t frames,
                    int32_t sampleRate, double startSeconds, const char* description, int* error = nullptr,
                    int folder = AT_FDCWD);

// Any number of channels in file order, all as long as channel 0 (whose length is the frame count). The
// file is WAVE_FORMAT_EXTENSIBLE with `channelMask` only when `extensible` is set and `ambisonic` is not
// (the two flags of the OutputLayout written); otherwise a plain WAV file and the mask is not used. False
// without a message for an empty list, frames below 1 or a channel shorter than channel 0.
bool WriteBWFMulti(const std::string& path, const std::vector<std::vector<float>>& channels, uint32_t channelMask,
                   int32_t sampleRate, double startSeconds, const char* description, bool ambisonic, bool extensible,
                   int* error = nullptr, int folder = AT_FDCWD);

// Gives a finished WAV file the channel mask `channelMask` in its extensible "fmt " chunk and drops any
// "fact" chunk, keeping every other chunk (pad bytes included) in order and fixing the RIFF size. A file
// that already has that mask, no "fact", a RIFF size equal to its chunks' and every chunk whole (its pad
// byte included) is left untouched. Every chunk is read only as far as the file holds it: a chunk that
// claims more than the rest of the file fails the rewrite. The rewrite goes through path + ".tmp" and one
// rename; on any failure the file is unchanged, no ".tmp" is left and the result is false. Logs nothing. A
// relative path is taken in the open folder `folder`; no link is followed at the file or its ".tmp".
bool FinalizeWavExtensible(const std::string& path, uint32_t channelMask, int folder = AT_FDCWD);
