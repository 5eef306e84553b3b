#include "audio/AudioEngine.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "audio/ChannelLayout.h"

std::atomic<ReferenceAudioFn> ReferenceAudioHook{nullptr};

void SetReferenceAudioHook(ReferenceAudioFn hook) { ReferenceAudioHook.store(hook); }

void ConstructRenderBlock(RenderBlock& block)
{
    // Every field but the overview (the record and its greatest peak), which the renderer fills.
    SharedRecord<BlockOverview> overview = std::move(block.overview);
    const float greatestPeak = block.greatestPeak;
    block = RenderBlock{};
    block.overview = std::move(overview);
    block.greatestPeak = greatestPeak;
}

void CopyRenderBlock(RenderBlock& to, const RenderBlock& from)
{
    if (&to != &from) to = from;
}

void MoveRenderBlock(RenderBlock& to, RenderBlock& from) { MoveAssignRenderBlock(to, std::move(from)); }

void MoveAssignRenderBlock(RenderBlock& to, RenderBlock&& from)
{
    if (&to == &from) return;
    to = std::move(from);
    // Leave the source empty whatever the library does with moved-from vectors.
    from.samplesL.Reset();
    from.samplesR.Reset();
    from.channels.clear();
    from.channelRoles.clear();
    from.eventCurve = nullptr;
    from.overview.Reset();
    from.shapes.Reset();
    from.seams.Reset();
}

std::shared_ptr<const EventCurveData> MakeEventCurve(const EventCurveData& curve)
{
    return std::make_shared<const EventCurveData>(curve);
}

namespace {
void SizeMonitoringWork(AudioEngine& engine)
{
    for (std::vector<float>& scratch : engine.gainScratch) {
        scratch.clear();
        scratch.reserve(kGainScratchCapacity);
    }
    engine.mixScratch.assign(static_cast<size_t>(kMaxMonitorChannels) * kMixChunkFrames, 0.0f);
    OutputLayoutAt(0);  // builds the layout table here rather than on the audio thread
}
}  // namespace

AudioEngine::AudioEngine() { SizeMonitoringWork(*this); }

AudioEngine& GetAudioEngine()
{
    // Function-local static: zero-initialised storage, constructed on first use, destroyed at exit.
    static AudioEngine engine;
    return engine;
}

namespace {
// Constructs the process-wide engine during static initialisation, before main() runs.
[[maybe_unused]] AudioEngine& gEngineAtStart = GetAudioEngine();
}  // namespace

AudioEngine& ConstructAudioEngine(AudioEngine& engine)
{
    engine.blocks.clear();
    engine.blockFadeIns.clear();
    engine.blockFadeOuts.clear();

    engine.playhead.store(0);
    engine.playing.store(false);
    engine.transportGain = 0.0f;

    engine.blocksReady.store(false);
    engine.blockCount.store(0);
    engine.renderedCount.store(0);
    engine.cacheVersion.store(0);
    engine.timelineGainFactor.store(1.0f);

    engine.masterGain.store(1.0f);
    engine.monitorGain.store(1.0f);
    engine.outputMuted.store(false);
    engine.soloBlock.store(-1);
    for (int32_t g = 0; g < 3; ++g) {
        engine.groupGain[g].store(1.0f);
        engine.groupMute[g].store(false);
        engine.groupSolo[g].store(false);
        engine.groupPeakL[g].store(0.0f);
        engine.groupPeakR[g].store(0.0f);
    }
    engine.refMuted.store(false);
    engine.masterMuted.store(false);
    engine.groupTargetLUFS = {-48.0f, -16.0f, -25.0f};
    engine.normalizeLUFS = true;
    engine.refGain.store(1.0f);
    engine.deconflictionOffRequested.store(false);
    engine.deconflictionOff.store(false);
    engine.switchGain = 1.0f;
    engine.spatialAmount.store(0.0f);
    engine.spatialEnhanced.store(false);
    engine.materializeWindow = 30.0f;

    engine.preview.store(nullptr);
    engine.previewRetired.clear();

    engine.reverb = ReverbSettings{};
    engine.reverbClearRequested.store(false);

    engine.monitorLayout.store(0);
    engine.binaural.store(false);
    engine.monitorChannels.store(12);
    engine.binauralState.store(nullptr);
    engine.binauralRetired.clear();
    engine.identifyChannel.store(-1);
    engine.identifyPhase = 0.0f;
    engine.channelMap = {};
    for (int32_t c = 0; c < kMaxMonitorChannels; ++c) {
        engine.speakerFilters[c] = SpeakerFilterRecord{};
        engine.speakerFilters2[c] = SpeakerFilterRecord{};
    }
    engine.routingEnabled = false;
    SizeMonitoringWork(engine);

    engine.limiterEnv = 0.0f;
    engine.limiterCeiling = 0.85f;
    engine.limiterAttack = 0.0f;
    engine.limiterRelease = 0.0f;

    engine.gainReduction.store(0.0f);
    engine.peakL.store(0.0f);
    engine.peakR.store(0.0f);
    engine.meterDisplay = {};

    engine.buffersMixed.store(0);
    engine.dropouts.store(0);
    engine.restores.store(0);
    engine.lastEvictMs = 0.0;
    engine.maxEvictMs = 0.0;
    engine.lastRestores = 0;
    engine.pendingRestores = 0;
    engine.diagLastWriteNs = 0;
    engine.diagStartNs = 0;
    engine.diagStarted = false;
    engine.diagBaseBuffers = 0;
    engine.diagBaseDropouts = 0;
    engine.diagBaseRestores = 0;

    engine.sampleRate.store(48000);
    return engine;
}

std::unique_ptr<AudioEngine> MakeAudioEngine()
{
    // Zero-filled storage first: the reverb state and the work arrays have no initialisers of their own.
    void* storage = ::operator new(sizeof(AudioEngine));
    std::memset(storage, 0, sizeof(AudioEngine));
    std::unique_ptr<AudioEngine> engine(new (storage) AudioEngine);
    ConstructAudioEngine(*engine);
    return engine;
}

void SetLimiterRate(AudioEngine& engine, int32_t sampleRate)
{
    const double rate = sampleRate > 0 ? sampleRate : 48000;
    // The audio thread reads and moves the limiter while it mixes, always with the mutex held.
    std::lock_guard<std::mutex> lock(engine.mutex);
    engine.limiterAttack = static_cast<float>(1.0 - std::exp(-1.0 / (0.002 * rate)));
    engine.limiterRelease = static_cast<float>(1.0 - std::exp(-1.0 / (0.2 * rate)));
    engine.limiterEnv = 0.0f;
}

double GetPlayheadSeconds(const AudioEngine& engine)
{
    const int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
    if (rate < 1) return 0.0;
    return static_cast<double>(engine.playhead.load()) / rate;
}

void SeekPlayhead(AudioEngine& engine, double seconds)
{
    // Truncated toward zero in double precision; NaN and absurd times are held to a representable frame.
    constexpr double kLimit = 4.0e18;
    double frames = static_cast<double>(engine.sampleRate.load(std::memory_order_relaxed)) * seconds;
    if (!(frames == frames)) frames = 0.0;
    if (frames > kLimit) frames = kLimit;
    if (frames < -kLimit) frames = -kLimit;
    engine.playhead.store(static_cast<int64_t>(frames));
    RequestReverbClear(engine);
}

void RequestReverbClear(AudioEngine& engine) { engine.reverbClearRequested.store(true); }

void AdvanceTransport(float& seconds, float rate, float maxSeconds, int32_t frames)
{
    float value = seconds;
    if (rate > 0.0f && std::isfinite(rate)) value = value + static_cast<float>(frames) * (1.0f / rate);
    const float upper = maxSeconds > 0.0f ? maxSeconds : 0.0f;  // NaN maximum counts as 0
    if (!(value >= 0.0f)) value = 0.0f;                        // NaN and below 0 give 0
    if (value > upper) value = upper;
    seconds = value;
}

namespace {
// Keeps a replaced clip until no one else holds it. Once out of `preview` no new reference can appear,
// so a clip held only here is free to go; one the audio thread still mixes stays for a later call.
void RetirePreview(AudioEngine& engine, std::shared_ptr<PreviewClip> replaced)
{
    std::erase_if(engine.previewRetired, [](const std::shared_ptr<PreviewClip>& clip) { return clip.use_count() == 1; });
    if (replaced) engine.previewRetired.push_back(std::move(replaced));
}
}  // namespace

void StartPreview(AudioEngine& engine, std::vector<float> samples, int32_t clipRate)
{
    if (samples.empty() || clipRate < 1) {
        StopPreview(engine);
        return;
    }
    auto clip = std::make_shared<PreviewClip>();
    const int32_t rate = engine.sampleRate.load(std::memory_order_relaxed);
    const double end = static_cast<double>(samples.size()) * (rate > 0 ? rate : clipRate) / clipRate;
    clip->previewEnd = end < 2.0e9 ? static_cast<int32_t>(end) : 2000000000;
    clip->previewRate = clipRate;
    clip->previewSamples = std::move(samples);
    RetirePreview(engine, engine.preview.exchange(std::move(clip)));
}

void StopPreview(AudioEngine& engine) { RetirePreview(engine, engine.preview.exchange(nullptr)); }
