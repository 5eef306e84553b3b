#pragma once
// The render cache and live mix engine: the rendered blocks of the timeline, the transport, every mix
// setting, the live reverb, the monitoring state, the limiter, the meters and the diagnostic counters.
//
// Threads: the user interface and the job threads change blocks and the fade lists only while holding
// `mutex`; the audio thread only tries it (MixStereo). Mix settings are single atomics written by the
// user interface and read once per buffer by the audio thread (relaxed loads and stores are enough; no
// ordering between two settings is relied on). Meters and counters go the other way.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/Binaural.h"
#include "audio/Reverb.h"
#include "audio/SampleBuffer.h"
#include "audio/SharedRecord.h"
#include "audio/SpeakerFilter.h"

// Frames of every work buffer inside the engine; the live mixers work in pieces of at most this many.
inline constexpr int32_t kMixChunkFrames = 4096;
// Output channels of the multichannel bus and of the routing tables.
inline constexpr int32_t kMaxMonitorChannels = 12;
// Entries every gain work vector holds room for: a four-gain decode row per speaker.
inline constexpr int32_t kGainScratchCapacity = 4 * kMaxMonitorChannels;

// The 256-point intensity curve of an event, as a render block plays it.
using EventCurveData = std::array<float, 256>;

// The waveform overview of a rendered block (written by the renderer with the samples).
struct BlockOverview {
    std::array<float, 2048> peaks = {};      // peak per bin
    std::array<float, 2048> rmsLevels = {};  // RMS per bin
    // The samples' integrated loudness at loudnessRate and their greatest |sample|, as the render measured
    // them for the loudness normalisation (each flag false: not measured). A block moved to another group
    // is normalised toward that group's target from these instead of measuring its samples again.
    bool loudnessMeasured = false;
    int32_t loudnessRate = 0;
    float loudnessLufs = -100.0f;
    bool peakMeasured = false;
    float peak = 0.0f;
};

// The gain curves a block's mix applies over its length, each used only when the block's flag for it
// (hasFillGain, hasIntGain, hasDeconGain) is set.
struct BlockShapes {
    std::array<float, 128> fillGain = {};
    std::array<float, 256> intGain = {};
    std::array<float, 32> deconGain = {};
};

// Where the seams of a block's fill plan fall (the first seamCount entries).
struct BlockSeams {
    std::array<float, 256> seamTimes = {};    // seam centres, fractions of the block length
    std::array<float, 256> seamLengths = {};  // seam lengths, fractions of the block length
};

// One rendered layer of the timeline.
// The samples are shared buffers: a copy of a block shares them, and a renderer that writes into a block
// gets a buffer of its own (SampleBuffer::Write), so the other copies keep what they had. The overview,
// gain shapes and seams (some 20 KiB together) are shared records in the same way (SharedRecord::Write),
// so a block itself is a few hundred bytes: copying, compacting or exchanging a list of tens of thousands
// of blocks moves megabytes, not gigabytes.
struct RenderBlock {
    SampleBuffer samplesL;                       // left (or mono) samples at the engine rate
    SampleBuffer samplesR;                       // right samples of a stereo block
    bool stereo = false;
    std::vector<SampleBuffer> channels;          // per-channel samples of a multichannel or ambisonic source
    std::vector<int32_t> channelRoles;           // ChannelRole of each entry of channels
    bool multichannel = false;
    bool ambisonic = false;                      // channels hold first-order AmbiX (W, Y, Z, X)
    float start = 0.0f;                          // seconds, with the deconfliction offset
    float originalStart = 0.0f;                  // seconds, without it
    float customFadeIn = 0.0f;                   // longest fade-in allowed when customFades is set
    bool customFades = false;
    float duration = 0.0f;                       // seconds
    int32_t sampleCount = 0;                     // frames
    // After the per-event normalisation and the timeline-wide factor. The audio thread reads it while the
    // normalisation writes it: both go through std::atomic_ref (relaxed).
    float gain = 1.0f;
    bool timelineScaled = false;                 // gain carries the engine's timelineGainFactor
    float baseGain = 1.0f;                       // before it
    float normGain = 1.0f;                       // loudness normalisation toward the group's target
    float eventGain = 1.0f;
    float azimuth = 0.0f;                        // radians, positive to the left
    float elevation = 0.0f;                      // radians
    float width = 0.0f;                          // radians, of a stereo source
    float weight = 0.5f;
    int32_t group = 0;                           // 0 BG, 1 FX A, 2 FX B
    bool muted = false;
    int32_t eventIndex = -1;
    SharedRecord<BlockOverview> overview;        // waveform overview (written by the renderer)
    float greatestPeak = 0.0f;                   // the greatest entry of overview->peaks, kept with them
    int32_t resultIndex = -1;                    // index of the layer in the project's results
    uint32_t resultKey = 0;                      // the layer's id
    SharedRecord<BlockShapes> shapes;            // fillGain, intGain and deconGain
    bool hasFillGain = false;
    float fillGainLength = 0.0f;                 // seconds fillGain covers; 0 or less: the block's duration
    bool hasIntGain = false;
    bool hasDeconGain = false;
    SharedRecord<BlockSeams> seams;              // seamTimes and seamLengths
    int32_t seamCount = 0;
    std::vector<std::array<int32_t, 3>> segments;  // fill plan {source start, length, crossfade}, every chunk
    int32_t segmentCount = 0;                      // segments.size()
    // The owning event's intensity curve. The block holds its own counted reference to an immutable copy,
    // so replacing or reallocating the project's event list never leaves the audio thread reading freed
    // memory. Clearing is `eventCurve = nullptr`; refreshing is one assignment of a new copy
    // (MakeEventCurve), done under the engine mutex. Copies of a block share the same curve.
    std::shared_ptr<const EventCurveData> eventCurve;
    int32_t eventCurveCount = 0;                 // the curve is used only when this is 2 or more
    bool eventCurveFullRange = false;            // false: a curve value v applies as 0.3 + 0.7 v
    float eventCurveScale = 1.0f;
    float reverbSend = -1.0f;                    // negative: the group's send applies
    bool dirty = false;                          // samples not rendered yet; mixers skip the block
    // Published as a record before its first render (a dropped Clip): the overview, gains and loudness
    // normalisation come with the samples when the lazy path renders it; dirty stays set until then.
    bool firstRenderPending = false;
    // The samples are silence that stands for the layer's sound file, which could not be read when the
    // block was rendered again (RenderBlockAudio); cleared by the next render that reads it.
    bool sourceUnread = false;
    // LayerRenderStamp of the layer the samples were rendered from (0: not known, a block made elsewhere):
    // after an Undo the render cache tells by it whether the block still sounds as its layer says.
    uint64_t renderStamp = 0;
};

// Default construction of a block (the overview and greatestPeak keep what they hold), copy (the samples
// and records shared), and moves that leave the source's samples and records empty.
void ConstructRenderBlock(RenderBlock& block);
void CopyRenderBlock(RenderBlock& to, const RenderBlock& from);
void MoveRenderBlock(RenderBlock& to, RenderBlock& from);
void MoveAssignRenderBlock(RenderBlock& to, RenderBlock&& from);

// A block's `gain` as the mixers read it and the gain normalisation writes it (relaxed atomic access: a
// new gain takes effect from whichever buffer reads it first).
inline float LoadBlockGain(const RenderBlock& block) {
    return std::atomic_ref<float>(const_cast<float&>(block.gain)).load(std::memory_order_relaxed);
}
inline void StoreBlockGain(RenderBlock& block, float gain) {
    std::atomic_ref<float>(block.gain).store(gain, std::memory_order_relaxed);
}

// An immutable shared copy of an event's intensity curve for RenderBlock::eventCurve.
std::shared_ptr<const EventCurveData> MakeEventCurve(const EventCurveData& curve);

// The mono preview clip played on top of everything. A clip is never changed once published: a new
// preview is a new clip handed over in one atomic exchange (StartPreview). Only the play position moves.
struct PreviewClip {
    std::vector<float> previewSamples;        // mono samples at previewRate
    int32_t previewRate = 48000;
    int32_t previewEnd = 0;                   // output frame at which the preview stops
    std::atomic<int32_t> previewPos{0};       // output frames played so far (audio thread)
};

// The reference audio of the video, added into the live mix for the play time `seconds`.
using ReferenceAudioFn = void (*)(float* left, float* right, int32_t frames, double seconds, int32_t sampleRate);

// Process-wide reference-audio hook: installed at start-up (null while none is installed), called on
// the audio thread at the end of every mixed buffer, after the mute. Install with SetReferenceAudioHook.
extern std::atomic<ReferenceAudioFn> ReferenceAudioHook;
void SetReferenceAudioHook(ReferenceAudioFn hook);

// An i32 setting that the user interface writes while the audio thread reads it, each access a relaxed
// atomic one; it reads and assigns like a plain i32 (a copy takes the value).
class RelaxedInt32 {
public:
    constexpr RelaxedInt32(int32_t value = 0) noexcept : value_(value) {}
    RelaxedInt32(const RelaxedInt32& other) noexcept : value_(other.load()) {}
    RelaxedInt32& operator=(const RelaxedInt32& other) noexcept {
        store(other.load());
        return *this;
    }
    RelaxedInt32& operator=(int32_t value) noexcept {
        store(value);
        return *this;
    }
    operator int32_t() const noexcept { return load(); }
    int32_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(int32_t value) noexcept { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<int32_t> value_;
};

// Smoothed levels and peak holds of one meter (a group's, the master's); kept by the user interface
// between frames. The two channels share one hold timer.
struct MixerMeterDisplay {
    float levelL = 0.0f;
    float levelR = 0.0f;
    float holdL = 0.0f;
    float holdR = 0.0f;
    float holdTime = 0.0f;  // seconds the held peaks stay before they fall
};
inline constexpr int32_t kMeterMaster = 3;  // meterDisplay: 0..2 the groups, 3 master, 4 the footer
inline constexpr int32_t kMeterFooter = 4;

// An engine is about 1.9 MB: it lives in static storage (GetAudioEngine) or on the heap (MakeAudioEngine),
// never on a thread's stack.
struct AudioEngine {
    AudioEngine();  // sizes the monitoring work vectors, so the audio thread never has to
    ~AudioEngine() = default;
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // The render cache; blocks and both fade lists are parallel by index and guarded by `mutex`.
    std::vector<RenderBlock> blocks;
    std::vector<float> blockFadeIns;   // seconds; 0.04 for a block past the end
    std::vector<float> blockFadeOuts;  // seconds; 0.05 for a block past the end
    std::mutex mutex;

    // Transport
    std::atomic<int64_t> playhead{0};   // frames at sampleRate
    std::atomic<bool> playing{false};   // the output device object keeps the address of this flag
    float transportGain = 0.0f;         // 6 ms start and stop ramp (audio thread)

    // Render-cache state
    std::atomic<bool> blocksReady{false};   // the live mixers may mix the blocks
    std::atomic<int32_t> blockCount{0};     // blocks.size(), published for readers that do not lock
    std::atomic<int32_t> renderedCount{0};  // layers rendered so far by a running rebuild
    std::atomic<int32_t> cacheVersion{0};   // raised whenever blocks are added or their gains normalised
    // The factor the last full gain normalisation put on every block to keep the timeline's summed peaks
    // under the ceiling; blocks rendered since get it from the quick normalisation.
    std::atomic<float> timelineGainFactor{1.0f};

    // Mix settings (user interface → audio thread)
    std::atomic<float> masterGain{1.0f};
    std::atomic<float> monitorGain{1.0f};
    std::atomic<bool> outputMuted{false};
    std::atomic<int32_t> soloBlock{-1};     // 0 or more: only that block plays, muted or not
    std::array<std::atomic<float>, 3> groupGain{1.0f, 1.0f, 1.0f};
    std::array<std::atomic<bool>, 3> groupMute{false, false, false};
    std::array<std::atomic<bool>, 3> groupSolo{false, false, false};
    std::atomic<bool> refMuted{false};
    std::atomic<bool> masterMuted{false};
    std::array<float, 3> groupTargetLUFS = {-48.0f, -16.0f, -25.0f};
    bool normalizeLUFS = true;
    std::atomic<float> refGain{1.0f};
    std::atomic<bool> deconflictionOffRequested{false};
    std::atomic<bool> deconflictionOff{false};  // follows the request at the silent point of the switch fade
    float switchGain = 1.0f;                    // gain of that fade (audio thread)
    std::atomic<float> spatialAmount{0.0f};     // the engine's copy of the placement amount (0..1)
    std::atomic<bool> spatialEnhanced{false};   // the engine's copy of the enhanced placement flag
    float materializeWindow = 30.0f;            // seconds around the playhead that stay rendered

    // Preview clip; see PreviewClip. The audio thread keeps its own reference to the clip for the buffer
    // it mixes; replaced clips wait in previewRetired (user interface thread) until nothing else holds
    // them, so the audio thread never drops the last reference (and never frees memory).
    std::atomic<std::shared_ptr<PreviewClip>> preview;
    std::vector<std::shared_ptr<PreviewClip>> previewRetired;

    // Reverb of the live mix. The state belongs to the audio thread while it mixes; a seek only raises
    // reverbClearRequested and the audio thread clears the state itself at the start of its next mix.
    ReverbSettings reverb;
    ReverbState reverbState;
    std::atomic<bool> reverbClearRequested{false};
    std::array<float, kMixChunkFrames> sendL;
    std::array<float, kMixChunkFrames> sendR;
    std::array<float, kMixChunkFrames> wetL;
    std::array<float, kMixChunkFrames> wetR;
    std::array<float, kMixChunkFrames> diffuseSendL;
    std::array<float, kMixChunkFrames> diffuseSendR;
    std::array<std::array<float, kMixChunkFrames>, kMaxMonitorChannels> speakerBus;
    std::array<float, kMixChunkFrames> scratchL;
    std::array<float, kMixChunkFrames> scratchR;
    std::array<float, kMixChunkFrames> referenceL;  // the reference audio of one multichannel piece
    std::array<float, kMixChunkFrames> referenceR;

    // Monitoring
    std::atomic<int32_t> monitorLayout{0};  // OutputLayout index
    std::atomic<bool> binaural{false};
    std::atomic<int32_t> monitorChannels{12};  // channels of the layout the binaural fold reads
    // The virtual speakers of the binaural fold. SetMonitorLayout builds a new state aside and publishes
    // it in one exchange; the audio thread holds its own reference for the buffer it folds. Replaced
    // states wait in binauralRetired (user interface thread) until nothing else holds them, so the audio
    // thread never drops the last reference.
    std::atomic<std::shared_ptr<BinauralState>> binauralState;
    std::vector<std::shared_ptr<BinauralState>> binauralRetired;
    std::vector<float> mixScratch;           // work buffer of the binaural fold-down: 12 × kMixChunkFrames
    std::atomic<int32_t> identifyChannel{-1};
    float identifyPhase = 0.0f;              // radians
    // Output channel of each logical channel: written by the Settings tab and the preference reader,
    // read by the audio thread on every path (with or without the mutex), entry by entry.
    std::array<RelaxedInt32, kMaxMonitorChannels> channelMap = {};
    std::array<SpeakerFilterRecord, kMaxMonitorChannels> speakerFilters;
    std::array<SpeakerFilterRecord, kMaxMonitorChannels> speakerFilters2;
    bool routingEnabled = false;
    // Gain work vectors of the multichannel mix, each with room for kGainScratchCapacity entries: 0 and 1
    // a block's left and right speaker gains (or a route mask), 2 to 5 StereoSourceSpeakerGains' own,
    // 6 the ambisonic decode matrix.
    std::array<std::vector<float>, 7> gainScratch;

    // Output limiter (coefficients set with the sample rate, SetLimiterRate)
    float limiterEnv = 0.0f;
    float limiterCeiling = 0.85f;
    float limiterAttack = 0.0f;
    float limiterRelease = 0.0f;

    // Meters of the last mixed buffer (audio thread → user interface)
    std::atomic<float> gainReduction{0.0f};
    std::atomic<float> peakL{0.0f};
    std::atomic<float> peakR{0.0f};
    std::array<std::atomic<float>, 3> groupPeakL{0.0f, 0.0f, 0.0f};
    std::array<std::atomic<float>, 3> groupPeakR{0.0f, 0.0f, 0.0f};
    std::array<MixerMeterDisplay, 5> meterDisplay = {};  // user interface only

    // Diagnostics
    std::atomic<uint64_t> buffersMixed{0};
    std::atomic<uint64_t> dropouts{0};
    std::atomic<uint64_t> restores{0};
    double lastEvictMs = 0.0;
    double maxEvictMs = 0.0;
    int32_t lastRestores = 0;
    int32_t pendingRestores = 0;
    int64_t diagLastWriteNs = 0;    // diagnostics log: last write and start time
    int64_t diagStartNs = 0;
    bool diagStarted = false;
    uint64_t diagBaseBuffers = 0;   // counter baselines of the log
    uint64_t diagBaseDropouts = 0;
    uint64_t diagBaseRestores = 0;

    std::atomic<int32_t> sampleRate{48000};
};

// The process-wide engine: constructed before main() runs, destroyed at exit. The live output mixes it.
AudioEngine& GetAudioEngine();

// Sets every default: empties blocks, fade lists, preview and work vectors, resets transport, settings,
// monitoring, meters and counters. Does not touch the reverb state or the limiter coefficients.
// Only for an engine that the audio thread does not mix.
AudioEngine& ConstructAudioEngine(AudioEngine& engine);

// A private engine on the heap for offline work (zero-filled, then constructed); never mixed live.
std::unique_ptr<AudioEngine> MakeAudioEngine();

// limiterAttack and limiterRelease for a rate (2 ms attack, 200 ms release); limiterEnv back to 0.
// Takes the engine mutex (the live mix uses the limiter under it): never call it with the mutex held.
void SetLimiterRate(AudioEngine& engine, int32_t sampleRate);

// Play position in seconds; 0 while the rate is below 1.
double GetPlayheadSeconds(const AudioEngine& engine);

// Moves the play position to trunc(sampleRate × seconds) and asks the audio thread to clear the live
// reverb before its next mix, so that no old tail plays at the new position.
void SeekPlayhead(AudioEngine& engine, double seconds);

// Asks the audio thread to clear the live reverb at the start of its next mix (cheap, never blocks).
void RequestReverbClear(AudioEngine& engine);

// seconds += frames ÷ rate, then clamped to 0..max(0, maxSeconds). Frames may be negative (a step back).
void AdvanceTransport(float& seconds, float rate, float maxSeconds, int32_t frames);

// Publishes a new mono preview clip at `clipRate`, played from its start on top of the mix (null or
// empty samples stop the preview). User interface thread.
void StartPreview(AudioEngine& engine, std::vector<float> samples, int32_t clipRate);
void StopPreview(AudioEngine& engine);
