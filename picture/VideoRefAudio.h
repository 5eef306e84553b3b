#pragma once
// The reference video's sound in the live mix. After a video loads, ExtractVideoRefAudio decodes its
// audio stream once into 16-bit stereo at 48 kHz (on a thread of the player) and publishes it through a
// process-wide atomic shared pointer; the audio thread mixes it into every output buffer at the video's
// time through the engine's reference-audio hook (MixVideoRefAudioHook), scaled by the reference gain.
//
// Publishing and emptying happen off the audio thread; a replaced object is kept in a retired list until
// the audio thread no longer holds it and is freed on the user-interface thread
// (CollectRetiredVideoRefAudio), so the audio thread never frees one. The gain is a single float read by
// the audio thread without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AudioEngine;
struct VideoPlayer;

struct VideoRefAudio {
    std::vector<int16_t> samples;  // interleaved stereo, left then right
    int64_t frames = 0;            // samples.size() / 2
    int32_t sampleRate = 48000;
    double startSec = 0.0;         // media time of the first frame: audio start minus video start
};

// At most 60 minutes of stereo at 48 kHz are kept.
inline constexpr size_t kVideoRefAudioMaxSamples = 345600000;

// Decodes the file's best audio stream and publishes it (nothing is published for a file without sound,
// whose sound cannot be decoded, or whose sound the memory cannot hold). A raised `stop` ends the decoding early and publishes nothing.
// Empties the published audio first. Reading stops with the decoded frame that reaches `maxSamples`
// values (the 60-minute cap unless a test asks for less).
void ExtractVideoRefAudio(const std::string& path, const std::atomic<bool>* stop = nullptr,
                          size_t maxSamples = kVideoRefAudioMaxSamples);

// Why the last ExtractVideoRefAudio did not read the whole sound, once (emptied here): "could not be read
// past 5.3 s: Input/output error" when a read of the file failed (what came before it is published); empty
// when the sound was read to its end, stopped, or there was none.
std::string TakeVideoRefAudioFailure();

// Adds the reference audio at media time `mediaTime` (seconds) into the two buffers, resampled to
// outputRate by linear interpolation and scaled by the reference gain. Audio thread; never allocates.
void MixVideoRefAudio(float* left, float* right, int32_t frames, double mediaTime, int32_t outputRate);
// The engine's reference-audio hook: the same for a timeline time (the player's start offset is taken off).
void MixVideoRefAudioHook(float* left, float* right, int32_t frames, double timelineTime, int32_t outputRate);

// The reference gain (linear; 0 silences the reference audio).
void SetVideoRefAudioGain(VideoPlayer& player, float gain);
float VideoRefAudioGain();
// The gain the engine's Ref strip asks for: 0 while it is muted, else its gain. Set only while a video
// is loaded.
void SyncReferenceAudioGain(const AudioEngine& engine, VideoPlayer& player);

// The published reference audio (empty when none).
std::shared_ptr<const VideoRefAudio> CurrentVideoRefAudio();
// Publishes `audio` (may be empty), retiring the object it replaces.
void PublishVideoRefAudio(std::shared_ptr<const VideoRefAudio> audio);
// Frees retired objects that nothing else holds any more. User-interface thread.
void CollectRetiredVideoRefAudio();
// How many replaced objects still wait to be freed.
size_t RetiredVideoRefAudioCount();
