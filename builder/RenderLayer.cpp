#include "builder/RenderLayer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/AudioEngine.h"
#include "audio/BandEq.h"
#include "audio/DecodedAudioCache.h"
#include "audio/Loudness.h"
#include "audio/Pitch.h"
#include "audio/Resample.h"
#include "audio/SampleMath.h"
#include "audio/SoundFileReader.h"
#include "builder/AlloyLayerRender.h"
#include "builder/RenderCache.h"
#include "builder/ScaleSnap.h"
#include "builder/SourceSegments.h"
#include "library/FileIdentity.h"
#include "model/Event.h"
#include "model/LayerResult.h"

namespace {

constexpr int32_t kFill = 1;
constexpr int32_t kAlloy = 3;
constexpr int32_t kBedKind = 6;

int32_t SilenceFrames(int32_t rate, float duration) {
    return std::max(1, static_cast<int32_t>(std::clamp(std::trunc(static_cast<double>(rate) * duration), 0.0, 2.0e9)));
}

void MakeSilence(RenderBlock& block, int32_t rate, float duration) {
    block.samplesL.Assign(static_cast<std::size_t>(SilenceFrames(rate, duration)), 0.0f);
    block.samplesR.Reset();
    block.stereo = false;
    block.sampleCount = static_cast<int32_t>(block.samplesL.size());
}

bool HasRight(const RenderBlock& block) { return block.stereo && !block.samplesR.empty(); }

void PlanToChunks(const RenderBlock& block, LayerResult& layer) {
    layer.fillChunks.clear();
    layer.fillChunks.reserve(block.segments.size());
    for (const auto& entry : block.segments) {
        layer.fillChunks.push_back({entry[0], entry[1], entry[2]});
    }
}

int64_t StoredPlanFrames(const LayerResult& layer) {
    int64_t frames = 0;
    for (const FillChunk& chunk : layer.fillChunks) {
        frames += static_cast<int64_t>(chunk.l) - chunk.x;
    }
    return frames;
}

int64_t Trunc(double value) { return static_cast<int64_t>(std::trunc(value)); }

bool RenderFill(const std::string& path, const std::string& fileId, float offset, float duration, int32_t rate,
                bool wantStereo, RenderBlock& block, int32_t seedSalt, bool loop);

// Step 6: the layer's source into the block. Returns false when it cannot be read; `usedStoredPlan` tells
// whether a fill was rebuilt from the layer's plan, `cutShort` whether the file ended before the stretch
// the layer plays (a segment or a stored plan read short; a fill planned now fits what the file holds).
bool RenderSource(LayerResult& layer, int32_t rate, RenderBlock& block, bool& usedStoredPlan, bool& cutShort) {
    usedStoredPlan = false;
    cutShort = false;
    if (layer.procMode == kFill) {
        const double ratio = std::fabs(layer.pitchShift) > 0.01f ? std::pow(2.0, layer.pitchShift / 12.0) : 1.0;
        const auto needed = static_cast<float>(ratio * layer.duration);
        if (!layer.fillChunks.empty() &&
            std::llabs(StoredPlanFrames(layer) - Trunc(static_cast<double>(rate) * needed)) <=
                Trunc(static_cast<double>(rate) * 0.05)) {
            usedStoredPlan = true;
            return RenderCachedRegion(layer, rate, block, needed, &cutShort);
        }
        if (!RenderFill(layer.filepath, layer.fileId, layer.sourceOffset, needed, rate, layer.stereo, block,
                        layer.groupTrack, layer.fillLoop)) {
            return false;
        }
        if (!block.segments.empty()) {
            PlanToChunks(block, layer);
        }
        return true;
    }
    if (layer.procMode == kAlloy) {
        return RenderAlloyLayer(layer, rate, layer.stereo, block);
    }
    return RenderSegmentBlock(layer.filepath, layer.sourceOffset, layer.sourceDuration, rate, layer.stereo, block,
                              &cutShort);
}

void ApplyEq(const LayerResult& layer, int32_t rate, std::vector<float>& samples) {
    if (!samples.empty()) {
        ApplyFiveBandEq(samples.data(), static_cast<int32_t>(samples.size()), rate, layer.eqGains);
    }
}

// The pitch shift's resampling of one channel: in place when the buffer is the block's own, else read
// where it is (the decoded stretch, a kept render's) into a new buffer, with no copy first.
void ShiftSamples(SampleBuffer& samples, int32_t count, double ratio) {
    if (samples.Exclusive()) {
        ResampleToLength(count, ratio, samples.Write());
        return;
    }
    std::vector<float> shifted;
    ResampleToLength(count, ratio, samples.data(), static_cast<int64_t>(samples.size()), shifted);
    samples.Assign(std::move(shifted));
}

// Step 9: pitch of the loudest window, snapped to the scale.
void AnalysePitch(LayerResult& layer, const RenderBlock& block, int32_t rate, const Event* event, int32_t scaleType,
                  int32_t scaleRoot) {
    const int32_t count = block.sampleCount;
    // A mono block is read in place; a stereo one is mixed down into a buffer kept per thread.
    // (Blocks longer than about 87 s at 48 kHz mix into a buffer of their own, not kept.)
    const float* mono = block.samplesL.data();
    std::vector<float> longMix;
    if (HasRight(block)) {
        thread_local std::vector<float> mixed;
        std::vector<float>& into = static_cast<std::size_t>(count) <= (std::size_t{4} << 20) ? mixed : longMix;
        into.resize(static_cast<std::size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            into[static_cast<std::size_t>(i)] = (block.samplesL[static_cast<std::size_t>(i)] +
                                                 block.samplesR[static_cast<std::size_t>(i)]) * 0.5f;
        }
        mono = into.data();
    }
    const int32_t window = std::min(4096, count);
    const int32_t stride = std::max(window / 2, 1);
    int32_t bestPosition = 0;
    double bestRms = 0.0;
    for (int32_t position = 0; position + window <= count; position += stride) {
        double sum = 0.0;
        for (int32_t i = position; i < position + window; ++i) {
            sum += static_cast<double>(mono[static_cast<std::size_t>(i)]) * mono[static_cast<std::size_t>(i)];
        }
        const double rms = std::sqrt(sum / window);
        if (rms > bestRms) {
            bestRms = rms;
            bestPosition = position;
        }
    }
    const int32_t n = std::min(8192, count - bestPosition);
    if (n <= 128) {
        return;
    }
    float confidence = 0.0f;
    const float f0 = DetectPitch(mono + bestPosition, n, static_cast<float>(rate), &confidence);
    if (!(f0 > 20.0f && f0 < 10000.0f && confidence > 0.25f)) {
        return;
    }
    int32_t note = -1;
    float cents = 0.0f;
    FrequencyToNote(f0, note, cents);
    layer.detectedF0 = f0;
    layer.detectedNote = note;
    layer.detectedCents = cents;
    layer.detectedConfidence = confidence;
    float snap = 0.0f;
    if (event == nullptr || event->scaleTuneOverride != 2) {
        snap = ScaleSnapSemitones(static_cast<float>(note) + cents / 100.0f, layer.pitchVarShift, scaleType, scaleRoot);
    }
    layer.scaleSnap = snap;
    layer.pitchShift = snap + layer.pitchVarShift;
}

// Step 15: per-channel audio of a multichannel source, brought to the block's length.
void AttachChannels(const LayerResult& layer, const AudioEngine& engine, int32_t rate, RenderBlock& block) {
    block.channels.clear();
    block.channelRoles.clear();
    block.multichannel = false;
    block.ambisonic = false;
    if (layer.placeholder || layer.filepath.empty() || layer.procMode == kAlloy || block.sampleCount < 1) {
        return;
    }
    std::vector<std::vector<float>> channels;
    std::vector<int32_t> roles;
    uint8_t ambisonic = 0;
    bool answered = false;
    if (layer.procMode == kFill) {
        answered = RenderLayerHelper(layer, block, rate, &channels, &roles);
    } else {
        const float duration = layer.sourceDuration > 0.01f ? layer.sourceDuration : layer.duration;
        answered = ReadSourceRegion(layer.filepath, layer.sourceOffset, duration, rate, channels, roles, &ambisonic);
    }
    if (!answered || channels.empty()) {
        return;
    }
    const bool eq = layer.hasEqGains && !engine.deconflictionOffRequested.load(std::memory_order_relaxed);
    const auto n = static_cast<std::size_t>(block.sampleCount);
    for (std::vector<float>& channel : channels) {
        if (eq) {
            ApplyEq(layer, rate, channel);
        }
        const std::size_t length = channel.size();
        if (length != n && length >= 2) {
            std::vector<float> fitted(n);
            for (std::size_t i = 0; i < n; ++i) {
                const double position = static_cast<double>(i) * static_cast<double>(length) / static_cast<double>(n);
                const auto a = std::min(static_cast<std::size_t>(position), length - 1);
                const std::size_t b = std::min(a + 1, length - 1);
                const auto f = static_cast<float>(position - static_cast<double>(a));
                fitted[i] = channel[a] + (channel[b] - channel[a]) * f;
            }
            channel = std::move(fitted);
        } else {
            channel.resize(n, 0.0f);
        }
    }
    block.channels = ShareChannels(std::move(channels));
    block.channelRoles = std::move(roles);
    block.ambisonic = ambisonic != 0;
    block.multichannel = true;
}

// A fill layer's copy of its event's intensity curve; null for other layers.
std::shared_ptr<const EventCurveData> FillCurve(const LayerResult& layer, const Event* event) {
    return layer.procMode == kFill && event != nullptr ? MakeEventCurve(event->intensity) : nullptr;
}

// The layer's gain curves as a block's record (empty when the layer has none).
SharedRecord<BlockShapes> LayerBlockShapes(const LayerResult& layer) {
    SharedRecord<BlockShapes> shapes;
    if (layer.hasIntGain) shapes.Write().intGain = layer.intGain;
    if (layer.hasFillGain) shapes.Write().fillGain = layer.fillGain;
    if (layer.hasDeconGain) shapes.Write().deconGain = layer.deconGain;
    return shapes;
}

// Placement, timing, curves and mix settings of the layer's block, before any audio. `curve` is
// FillCurve's and `shapes` LayerBlockShapes', made beforehand so that placing allocates nothing.
void PlaceBlock(RenderBlock& block, const LayerResult& layer, const float* eventGains, bool eventInRange,
                const Event* event, std::shared_ptr<const EventCurveData> curve, SharedRecord<BlockShapes> shapes) {
    block.start = layer.startTime + layer.deconOffset;
    block.originalStart = layer.startTime;
    block.customFadeIn = layer.audioSyncOffset;
    block.customFades = layer.customFades;
    block.duration = layer.duration;

    const uint32_t seed = (static_cast<uint32_t>(layer.track) * 0x9E37u) ^
                          (static_cast<uint32_t>(layer.eventIdx) * 0x9E3779B1u) ^ 0x9E3779B9u;
    const SpatialPlacement placement =
        LayerSpatialPlacement(std::clamp(layer.group, 0, 2), seed, layer.weight, layer.bandProfile.data());
    block.azimuth = placement.azimuth;
    block.width = placement.width;
    block.elevation = placement.elevation;

    block.weight = std::clamp(layer.weight, 0.0f, 1.0f);
    block.group = layer.group;
    block.muted = LayerSilent(layer);
    block.eventIndex = layer.eventIdx;
    if (eventGains != nullptr && eventInRange) {
        block.eventGain = eventGains[layer.eventIdx];
    }
    if (event != nullptr) {
        block.reverbSend = event->reverbSend;
        block.muted = block.muted || event->muted;
    }
    block.shapes = std::move(shapes);
    block.hasIntGain = layer.hasIntGain;
    block.hasFillGain = layer.hasFillGain;
    if (layer.hasFillGain) {
        block.fillGainLength = event != nullptr ? event->duration : layer.duration;
    }
    block.hasDeconGain = layer.hasDeconGain;
    if (curve != nullptr && event != nullptr) {
        block.eventCurve = std::move(curve);
        block.eventCurveCount = 256;
        block.eventCurveScale = event->intensityScale;
        block.eventCurveFullRange = event->shape == kBedKind;
    }
}

// The finished block at the end of the engine's list (with its fade entries while those run parallel).
void AppendBlock(AudioEngine& engine, RenderBlock& block, const LayerResult& layer, int32_t sampleRate) {
    block.renderStamp = LayerRenderStamp(layer);  // the layer as the render left it, findings included
    EngineHold hold(engine);
    engine.sampleRate.store(sampleRate);
    const bool fadesParallel = engine.blockFadeIns.size() == engine.blocks.size() &&
                               engine.blockFadeOuts.size() == engine.blocks.size();
    engine.blocks.emplace_back();
    MoveAssignRenderBlock(engine.blocks.back(), std::move(block));
    if (fadesParallel) {
        engine.blockFadeIns.push_back(layer.fadeIn);
        engine.blockFadeOuts.push_back(layer.fadeOut);
    }
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
}


// --- Renders kept for the same job's later renders of the same layer --------------------------------

// Every input of a layer's render that its samples and findings depend on, as bytes: the layer's own
// fields the render reads (and those it writes, so that a render that changed them is told apart), the
// engine's settings it reads and the caller's arguments. Placement (start, gains, fades, mutes) is left
// out: it is set on every block anew.
class RenderKeyWriter {
public:
    template <typename T>
    void Add(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof(T));
    }
    void Add(const std::string& text) {
        Add(text.size());
        bytes_.append(text);
    }
    void Add(const AlloySource& source) {
        Add(source.filepath);
        Add(source.offset);
        Add(source.duration);
    }
    template <std::size_t N>
    void Add(const GainCurve<N>& curve) {
        Add(curve.Values());
    }
    std::string Take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

std::string RenderKey(const LayerResult& layer, const AudioEngine& engine, int32_t sampleRate, const Event* event,
                      int32_t scaleType, int32_t scaleRoot, bool refreshOnly) {
    RenderKeyWriter key;
    key.Add(layer.filepath);
    key.Add(layer.procMode);
    key.Add(layer.sourceOffset);
    key.Add(layer.sourceDuration);
    // A segment's samples come from its source stretch alone; its length on the timeline (which a cut
    // shortens) is placement, unless the stretch is missing or the source fails (see FindKeptRender).
    const bool segment = layer.procMode != kFill && layer.procMode != kAlloy && !layer.placeholder &&
                         layer.sourceDuration > 0.01f;
    key.Add(segment ? 0.0f : layer.duration);
    key.Add(layer.stereo);
    key.Add(layer.placeholder);
    key.Add(layer.unreadable);
    key.Add(layer.procMode == kFill ? layer.groupTrack : 0);  // the seed of a fill's plan; read by nothing else
    key.Add(layer.fillLoop);
    key.Add(layer.fillChunks.size());
    for (const FillChunk& chunk : layer.fillChunks) {
        key.Add(chunk.s);
        key.Add(chunk.l);
        key.Add(chunk.x);
    }
    key.Add(layer.hasEqGains);
    key.Add(layer.eqGains);
    key.Add(layer.pitchShift);
    key.Add(layer.pitchVarShift);
    key.Add(layer.scaleSnap);
    key.Add(layer.detectedF0);
    key.Add(layer.detectedNote);
    key.Add(layer.detectedCents);
    key.Add(layer.detectedConfidence);
    key.Add(layer.normGain);
    key.Add(layer.alloyMid);
    key.Add(layer.alloyHigh);
    key.Add(layer.alloyEnv);
    key.Add(layer.alloyCurveA);
    key.Add(layer.alloyCurveB);
    key.Add(layer.hasAlloyCurves);
    key.Add(layer.alloyMorph);
    key.Add(layer.alloyAlgo);
    key.Add(layer.alloyTransferDepth);
    key.Add(layer.alloyAttackGraft);
    key.Add(layer.alloyMicroPitch);
    key.Add(layer.alloyFilterBands);
    key.Add(sampleRate);
    key.Add(scaleType);
    key.Add(scaleRoot);
    key.Add(refreshOnly);
    key.Add(event != nullptr);
    key.Add(event != nullptr ? event->scaleTuneOverride : 0);
    key.Add(engine.normalizeLUFS);
    key.Add(engine.groupTargetLUFS[static_cast<std::size_t>(std::clamp(layer.group, 0, 2))]);
    key.Add(engine.deconflictionOffRequested.load(std::memory_order_relaxed));
    return key.Take();
}

// What the loudness normalisation measured of a block's samples.
struct Loudness {
    bool measured = false;      // lufs was measured
    float lufs = -100.0f;       // integrated loudness
    bool peakMeasured = false;  // peak was measured
    float peak = 0.0f;          // greatest |sample| of either channel
};

// The normalisation gain toward `target` (LUFS) of samples of the measured loudness, held to 0.891 over
// their peak (measured here from the samples when `measured` lacks it). False, g untouched, for samples
// quieter than -90 LUFS. `right` is null for mono samples.
bool NormGainToward(float target, Loudness& measured, const SampleBuffer& left, const SampleBuffer* right, float& g) {
    const float loudness = measured.lufs;
    if (loudness <= -90.0f) return false;
    const float d = std::clamp(target - loudness, -30.0f, 18.0f);
    float gain = std::pow(10.0f, d / 20.0f);
    if (!measured.peakMeasured) {
        float peak = LargestMagnitude(left.data(), left.size());
        if (right != nullptr) {
            peak = std::max(peak, LargestMagnitude(right->data(), right->size()));
        }
        measured.peak = peak;
        measured.peakMeasured = true;
    }
    const float peak = measured.peak;
    if (peak > 0.0f) {
        gain = std::min(gain, 0.891f / peak);
    }
    g = gain;
    return true;
}

// Keeps what the render measured of the block's samples in its overview, for a later move of the block to
// another group (GroupNormGain). An overview that already holds it (shared with a kept render of the same
// samples) is left as it is.
void RememberLoudness(RenderBlock& block, const Loudness& measured, int32_t rate) {
    const BlockOverview& now = *block.overview;
    if (now.loudnessMeasured == measured.measured && now.loudnessRate == rate &&
        std::memcmp(&now.loudnessLufs, &measured.lufs, sizeof(float)) == 0 &&
        now.peakMeasured == measured.peakMeasured && std::memcmp(&now.peak, &measured.peak, sizeof(float)) == 0) {
        return;
    }
    BlockOverview& overview = block.overview.Write();
    overview.loudnessMeasured = measured.measured;
    overview.loudnessRate = rate;
    overview.loudnessLufs = measured.lufs;
    overview.peakMeasured = measured.peakMeasured;
    overview.peak = measured.peak;
}

// A render's samples (shared with the block it went into) and what it taught the layer.
struct KeptRender {
    int32_t rate = 0;  // of the samples
    Loudness loudness;
    std::string inputs;       // the layer as it entered the render
    std::string findings;     // the layer as the render left it, when rendering that gives the same again
    SampleBuffer samplesL;
    SampleBuffer samplesR;
    bool stereo = false;
    int32_t sampleCount = 0;
    float duration = 0.0f;
    std::vector<std::array<int32_t, 3>> segments;
    SharedRecord<BlockSeams> seams;
    int32_t seamCount = 0;
    float normGain = 1.0f;
    bool sourced = false;         // the source was read (else the samples are silence of layerDuration)
    float layerDuration = 0.0f;   // the layer's duration when rendered
    bool shifted = false;         // the pitch shift set the block's duration
    std::vector<SampleBuffer> channels;
    std::vector<int32_t> channelRoles;
    bool multichannel = false;
    bool ambisonic = false;
    // The overview measured from these samples (shared with the block), and its greatest peak.
    SharedRecord<BlockOverview> overview;
    float greatestPeak = 0.0f;
    // The layer's fields the render writes.
    bool unreadable = false;
    bool sourceCutShort = false;
    bool placeholder = false;
    float detectedF0 = 0.0f;
    int32_t detectedNote = -1;
    float detectedCents = 0.0f;
    float detectedConfidence = 0.0f;
    float scaleSnap = 0.0f;
    float pitchShift = 0.0f;
    float layerNormGain = 1.0f;
    std::vector<FillChunk> fillChunks;
};

// A fill as RenderSourceSegment laid it out, before EQ, analysis and shift.
struct KeptFill {
    SampleBuffer samplesL;
    SampleBuffer samplesR;
    bool stereo = false;
    int32_t sampleCount = 0;
    std::vector<std::array<int32_t, 3>> segments;
    SharedRecord<BlockSeams> seams;
    int32_t seamCount = 0;
};

// The process's kept renders, by layer id, while a build keeps them. The mutex guards the maps and the
// flag; renders run outside it.
struct KeptRenders {
    std::mutex mutex;
    bool keeping = false;
    std::unordered_map<int32_t, std::shared_ptr<const KeptRender>> byLayer;
    // Fills by every argument of RenderSourceSegment: a fill planned again with the same arguments (the
    // final rebuild's plan of a fill the stream planned, or its replanning for a snapped length) takes
    // the kept layout, which depends on nothing else.
    std::unordered_map<std::string, std::shared_ptr<const KeptFill>> fills;
};

KeptRenders& GetKeptRenders() {
    static KeptRenders kept;
    return kept;
}

std::atomic<bool> g_keepingRenders{false};

std::string FillKey(const std::string& path, const std::string& fileId, float offset, float duration, int32_t rate,
                    bool wantStereo, int32_t seedSalt, bool loop) {
    RenderKeyWriter key;
    key.Add(path);
    key.Add(fileId);
    key.Add(offset);
    key.Add(duration);
    key.Add(rate);
    key.Add(wantStereo);
    key.Add(seedSalt);
    key.Add(loop);
    return key.Take();
}

// RenderSourceSegment into a fresh block; while renders are kept, a fill laid out before with the same
// arguments is shared instead of being laid out again.
bool RenderFill(const std::string& path, const std::string& fileId, float offset, float duration, int32_t rate,
                bool wantStereo, RenderBlock& block, int32_t seedSalt, bool loop) {
    if (!g_keepingRenders.load(std::memory_order_acquire)) {
        return RenderSourceSegment(path, fileId, offset, duration, rate, wantStereo, block, seedSalt, loop);
    }
    KeptRenders& kept = GetKeptRenders();
    std::string key = FillKey(path, fileId, offset, duration, rate, wantStereo, seedSalt, loop);
    std::shared_ptr<const KeptFill> fill;
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        const auto found = kept.fills.find(key);
        if (found != kept.fills.end()) fill = found->second;
    }
    if (fill == nullptr) {
        if (!RenderSourceSegment(path, fileId, offset, duration, rate, wantStereo, block, seedSalt, loop)) {
            return false;
        }
        auto made = std::make_shared<KeptFill>();
        made->samplesL = block.samplesL;
        made->samplesR = block.samplesR;
        made->stereo = block.stereo;
        made->sampleCount = block.sampleCount;
        made->segments = block.segments;
        made->seams = block.seams;
        made->seamCount = block.seamCount;
        std::lock_guard<std::mutex> lock(kept.mutex);
        if (kept.keeping) kept.fills.emplace(std::move(key), std::move(made));
        return true;
    }
    block.samplesL = fill->samplesL;
    block.samplesR = fill->samplesR;
    block.stereo = fill->stereo;
    block.sampleCount = fill->sampleCount;
    block.segments = fill->segments;
    block.segmentCount = static_cast<int32_t>(fill->segments.size());
    block.seams = fill->seams;
    block.seamCount = fill->seamCount;
    return true;
}

std::shared_ptr<const KeptRender> FindKeptRender(int32_t layerId, float duration, const std::string& inputs) {
    KeptRenders& kept = GetKeptRenders();
    std::lock_guard<std::mutex> lock(kept.mutex);
    const auto found = kept.byLayer.find(layerId);
    if (found == kept.byLayer.end()) {
        return nullptr;
    }
    const KeptRender& render = *found->second;
    if (!render.sourced && render.layerDuration != duration) {
        return nullptr;  // silence of another length
    }
    return render.inputs == inputs || (!render.findings.empty() && render.findings == inputs) ? found->second
                                                                                                : nullptr;
}

bool SameSamples(const SampleBuffer& a, const SampleBuffer& b) {
    return a.size() == b.size() &&
           (a.SharesWith(b) || a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The layer's kept render when it holds bit for bit the block's samples at the same rate; else null.
std::shared_ptr<const KeptRender> FindKeptSamples(int32_t layerId, const RenderBlock& block, int32_t rate) {
    std::shared_ptr<const KeptRender> render;
    {
        KeptRenders& kept = GetKeptRenders();
        std::lock_guard<std::mutex> lock(kept.mutex);
        const auto found = kept.byLayer.find(layerId);
        if (found == kept.byLayer.end()) {
            return nullptr;
        }
        render = found->second;
    }
    const bool same = render->rate == rate && render->sampleCount == block.sampleCount &&
                      render->stereo == block.stereo && SameSamples(render->samplesL, block.samplesL) &&
                      SameSamples(render->samplesR, block.samplesR);
    return same ? render : nullptr;
}

void KeepRender(int32_t layerId, std::shared_ptr<const KeptRender> render) {
    KeptRenders& kept = GetKeptRenders();
    std::shared_ptr<const KeptRender> replaced;  // freed after the lock
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (!kept.keeping) {
        return;
    }
    std::shared_ptr<const KeptRender>& slot = kept.byLayer[layerId];
    replaced = std::move(slot);
    slot = std::move(render);
}

std::shared_ptr<const KeptRender> MakeKeptRender(std::string inputs, std::string findings, const RenderBlock& block,
                                                 const LayerResult& layer, bool sourced, bool shifted, int32_t rate,
                                                 const Loudness& loudness) {
    auto render = std::make_shared<KeptRender>();
    render->rate = rate;
    render->loudness = loudness;
    render->inputs = std::move(inputs);
    render->findings = std::move(findings);
    render->sourced = sourced;
    render->layerDuration = layer.duration;
    render->shifted = shifted;
    render->samplesL = block.samplesL;
    render->samplesR = block.samplesR;
    render->stereo = block.stereo;
    render->sampleCount = block.sampleCount;
    render->duration = block.duration;
    render->segments = block.segments;
    render->seams = block.seams;
    render->seamCount = block.seamCount;
    render->normGain = block.normGain;
    render->channels = block.channels;
    render->channelRoles = block.channelRoles;
    render->multichannel = block.multichannel;
    render->ambisonic = block.ambisonic;
    render->overview = block.overview;
    render->greatestPeak = block.greatestPeak;
    render->unreadable = layer.unreadable;
    render->sourceCutShort = layer.sourceCutShort;
    render->placeholder = layer.placeholder;
    render->detectedF0 = layer.detectedF0;
    render->detectedNote = layer.detectedNote;
    render->detectedCents = layer.detectedCents;
    render->detectedConfidence = layer.detectedConfidence;
    render->scaleSnap = layer.scaleSnap;
    render->pitchShift = layer.pitchShift;
    render->layerNormGain = layer.normGain;
    render->fillChunks = layer.fillChunks;
    return render;
}

// The kept render's audio into the placed block and its findings into the layer, as rendering again
// would have left them.
void UseKeptRender(const KeptRender& render, RenderBlock& block, LayerResult& layer) {
    block.samplesL = render.samplesL;
    block.samplesR = render.samplesR;
    block.stereo = render.stereo;
    block.sampleCount = render.sampleCount;
    if (render.shifted) {
        block.duration = render.duration;  // else the layer's own, as placed
    }
    block.segments = render.segments;
    block.segmentCount = static_cast<int32_t>(render.segments.size());
    block.seams = render.seams;
    block.seamCount = render.seamCount;
    block.normGain = render.normGain;
    block.channels = render.channels;
    block.channelRoles = render.channelRoles;
    block.multichannel = render.multichannel;
    block.ambisonic = render.ambisonic;
    // The same samples give the same overview: shared, not measured again.
    block.overview = render.overview;
    block.greatestPeak = render.greatestPeak;
    layer.unreadable = render.unreadable;
    layer.sourceCutShort = render.sourceCutShort;
    layer.placeholder = render.placeholder;
    layer.detectedF0 = render.detectedF0;
    layer.detectedNote = render.detectedNote;
    layer.detectedCents = render.detectedCents;
    layer.detectedConfidence = render.detectedConfidence;
    layer.scaleSnap = render.scaleSnap;
    layer.pitchShift = render.pitchShift;
    layer.normGain = render.layerNormGain;
    layer.fillChunks = render.fillChunks;
}

}  // namespace

void StartKeepingRenders() {
    KeptRenders& kept = GetKeptRenders();
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.keeping = true;
    g_keepingRenders.store(true, std::memory_order_release);
}

void StopKeepingRenders() {
    KeptRenders& kept = GetKeptRenders();
    std::unordered_map<int32_t, std::shared_ptr<const KeptRender>> dropped;  // freed after the lock
    std::unordered_map<std::string, std::shared_ptr<const KeptFill>> droppedFills;
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.keeping = false;
    g_keepingRenders.store(false, std::memory_order_release);
    dropped.swap(kept.byLayer);
    droppedFills.swap(kept.fills);
}

std::size_t KeptRenderCount() {
    KeptRenders& kept = GetKeptRenders();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.byLayer.size();
}

bool LayerRendersBlock(const LayerResult& layer) { return layer.placeholder || !layer.filepath.empty(); }

void ResolveLayerPaths(LayerResult& layer) {
    layer.unreadable = false;
    // A sound without an identity yet (a dropped Clip, a file the library has not identified) gets one
    // before it renders: the identity seeds its fill and its Alloy phases, so every render of it, the
    // first included, is seeded alike.
    const auto identify = [](std::string& fileId, const std::string& path) {
        if (fileId.empty() && !path.empty()) fileId = IdentifyFile(GetFileIdentityCache(), path).id;
    };
    if (!layer.fileId.empty()) {
        const std::string resolved = ResolveFileRefPath(GetFileIdentityCache(), layer.fileId, layer.filepath);
        if (resolved.empty()) {
            layer.unreadable = true;
        } else if (resolved != layer.filepath) {
            layer.filepath = resolved;
        }
    } else if (!layer.placeholder) {
        identify(layer.fileId, layer.filepath);
    }
    if (layer.procMode == kAlloy) {
        for (AlloySource* source : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
            ResolveSourcePath(*source);
            identify(source->fileId, source->filepath);
        }
    }
}

float LayerBlockGain(const LayerResult& layer, const RenderBlock& block) {
    float g = 1.0f;
    if (layer.weight > 0.7f) {
        g = 1.0f - 0.3f * std::clamp((layer.weight - 0.7f) / 0.15f, 0.0f, 1.0f);
    }
    g *= layer.layerGain * layer.userVolume;
    const float peak = block.greatestPeak;
    if (peak > 0.5f) {
        g *= 0.5f / peak;
    }
    return g;
}

SpatialPlacement LayerSpatialPlacement(int32_t group, uint32_t seed, float weight, const float* bands) {
    const float r = static_cast<float>(((seed * 3635633u) >> 8) & 0xFFFFu) / 65535.0f;
    const float w = std::clamp(weight, 0.0f, 1.0f);
    float a = w;
    float b = w;
    float c = w;
    if (bands != nullptr) {
        const float sum = bands[0] + bands[1] + bands[2] + bands[3] + bands[4];
        if (sum > 1e-6f) {
            float p[5];
            float greatest = 0.0f;
            for (int32_t i = 0; i < 5; ++i) {
                p[i] = bands[i] / sum;
                greatest = std::max(greatest, p[i]);
            }
            c = std::clamp(2.0f * (p[3] + p[4]), 0.0f, 1.0f) * 0.5f + w * 0.5f;
            b = std::clamp(w * 0.6f + std::clamp((1.0f - greatest) * 1.25f, 0.0f, 1.0f) * 0.4f, 0.0f, 1.0f);
            a = std::clamp((1.0f - std::clamp(2.0f * p[0], 0.0f, 1.0f) * 0.5f) * w, 0.0f, 1.0f);
        }
    }
    a = a * 0.7f + 0.3f;
    b = b * 0.65f + 0.35f;
    float range = 2.9670596f;
    float widthBase = 2.268928f;
    float elevationMax = 0.38397244f;
    if (group == 1) {
        range = 0.6981317f;
        widthBase = 0.87266463f;
        elevationMax = 0.0f;
    } else if (group == 2) {
        range = 1.7453293f;
        widthBase = 1.4835298f;
        elevationMax = 0.17453292f;
    }
    SpatialPlacement placement;
    placement.azimuth = (2.0f * r - 1.0f) * range * a;
    placement.width = b * widthBase;
    placement.elevation = c * elevationMax;
    return placement;
}

namespace {

// The greatest value and the sum of squared values over samples [from, to) of a block, the value being
// |left|, or max(|left|, |right|) when `right` is given: four running sums side by side, in the lanes of
// two vectors of doubles (one sum without SSE2). Each square of a float is exact in double; only the
// order of the additions differs from one running sum. The maxima are std::max's, NaN included (the
// first operand is kept).
template <bool Stereo>
void MeasureSpan(const float* left, const float* right, int64_t from, int64_t to, float& peak, double& squares) {
    float peaks[4] = {peak, 0.0f, 0.0f, 0.0f};
    double sums[4] = {squares, 0.0, 0.0, 0.0};
    int64_t i = from;
#if defined(__SSE2__)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 most = _mm_loadu_ps(peaks);
    __m128d low = _mm_loadu_pd(sums);
    __m128d high = _mm_loadu_pd(sums + 2);
    for (; i + 4 <= to; i += 4) {
        __m128 v = _mm_and_ps(_mm_loadu_ps(left + i), magnitude);
        // _mm_max_ps(b, a) is (b > a ? b : a), which is std::max(a, b).
        if constexpr (Stereo) v = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(right + i), magnitude), v);
        most = _mm_max_ps(v, most);
        const __m128d first = _mm_cvtps_pd(v);
        const __m128d second = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        low = _mm_add_pd(low, _mm_mul_pd(first, first));
        high = _mm_add_pd(high, _mm_mul_pd(second, second));
    }
    _mm_storeu_ps(peaks, most);
    _mm_storeu_pd(sums, low);
    _mm_storeu_pd(sums + 2, high);
#endif
    for (; i < to; ++i) {
        float v = std::fabs(left[i]);
        if constexpr (Stereo) v = std::max(v, std::fabs(right[i]));
        peaks[0] = std::max(peaks[0], v);
        sums[0] += static_cast<double>(v) * v;
    }
    peak = std::max(std::max(peaks[0], peaks[1]), std::max(peaks[2], peaks[3]));
    squares = (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

}  // namespace

void MeasureBlockPeaks(RenderBlock& block) {
    BlockOverview& overview = block.overview.Write();
    overview.peaks.fill(0.0f);
    overview.rmsLevels.fill(0.0f);
    overview.loudnessMeasured = false;  // of other samples; the render measures these
    overview.peakMeasured = false;
    block.greatestPeak = 0.0f;
    const int64_t n = std::min<int64_t>(block.sampleCount, static_cast<int64_t>(block.samplesL.size()));
    if (n < 1) {
        return;
    }
    const bool right = HasRight(block);
    const int64_t rightCount = right ? static_cast<int64_t>(block.samplesR.size()) : 0;
    const float* left = block.samplesL.data();
    const float* rightSamples = right ? block.samplesR.data() : nullptr;
    constexpr int64_t kBins = 2048;
    float greatest = 0.0f;
    for (int64_t bin = 0; bin < kBins; ++bin) {
        const int64_t from = bin * n / kBins;
        const int64_t to = std::min(n, (bin + 1) * n / kBins);
        if (to <= from) {
            continue;
        }
        float peak = 0.0f;
        double squares = 0.0;
        const int64_t both = std::clamp(rightCount, from, to);  // the bin's samples that have a right side
        MeasureSpan<true>(left, rightSamples, from, both, peak, squares);
        MeasureSpan<false>(left, nullptr, both, to, peak, squares);
        overview.peaks[static_cast<std::size_t>(bin)] = peak;
        greatest = std::max(greatest, peak);
        overview.rmsLevels[static_cast<std::size_t>(bin)] = static_cast<float>(std::sqrt(squares / static_cast<double>(to - from)));
    }
    block.greatestPeak = greatest;
}


void RenderLayerBlock(AudioEngine& engine, LayerResult& layer, int32_t layerIndex, int32_t sampleRate,
                      const float* eventGains, int32_t eventCount, const Event* events, int32_t scaleType,
                      int32_t scaleRoot, bool refreshOnly) {
    layer.sourceCutShort = false;
    if (!LayerRendersBlock(layer)) {
        return;
    }
    ResolveLayerPaths(layer);
    const bool eventInRange = layer.eventIdx >= 0 && layer.eventIdx < eventCount;
    const Event* event = events != nullptr && eventInRange ? &events[layer.eventIdx] : nullptr;

    auto block = std::make_unique<RenderBlock>();
    ConstructRenderBlock(*block);
    PlaceBlock(*block, layer, eventGains, eventInRange, event, FillCurve(layer, event), LayerBlockShapes(layer));

    // While a build keeps its renders, a layer rendered before with the same inputs takes that render.
    const bool keeping = g_keepingRenders.load(std::memory_order_acquire);
    std::string inputs;
    if (keeping) {
        inputs = RenderKey(layer, engine, sampleRate, event, scaleType, scaleRoot, refreshOnly);
        if (const std::shared_ptr<const KeptRender> kept = FindKeptRender(layer.id, layer.duration, inputs)) {
            UseKeptRender(*kept, *block, layer);
            block->resultIndex = layerIndex;
            block->resultKey = static_cast<uint32_t>(layer.id);
            block->gain = LayerBlockGain(layer, *block);
            block->baseGain = block->gain;
            AppendBlock(engine, *block, layer, sampleRate);
            return;
        }
    }

    bool usedStoredPlan = false;
    bool cutShort = false;
    const bool sourced = !layer.placeholder && RenderSource(layer, sampleRate, *block, usedStoredPlan, cutShort);
    // What could be read plays, silence after it; the layer says so for the build's report.
    layer.sourceCutShort = sourced && cutShort;
    if (!sourced) {
        if (!layer.placeholder) {
            if (!layer.filepath.empty()) {
                layer.unreadable = true;
            }
            if (!refreshOnly) {
                layer.placeholder = true;
            }
        }
        block->segments.clear();
        block->segmentCount = 0;
        block->seamCount = 0;
        MakeSilence(*block, sampleRate, layer.duration);
    }
    block->resultIndex = layerIndex;
    block->resultKey = static_cast<uint32_t>(layer.id);

    const bool eq = layer.hasEqGains && !engine.deconflictionOffRequested.load(std::memory_order_relaxed);
    if (eq && block->sampleCount > 0) {
        ApplyEq(layer, sampleRate, block->samplesL.Write());
        if (HasRight(*block)) {
            ApplyEq(layer, sampleRate, block->samplesR.Write());
        }
    }

    if (sourced && !refreshOnly && scaleType != 0 && block->sampleCount > 128 && !usedStoredPlan) {
        AnalysePitch(layer, *block, sampleRate, event, scaleType, scaleRoot);
    }

    // A fill covers the length its snapped shift needs.
    if (sourced && layer.procMode == kFill && std::fabs(layer.pitchShift) > 0.01f && !layer.filepath.empty() &&
        block->sampleCount > 0) {
        const double needed = std::pow(2.0, layer.pitchShift / 12.0) * layer.duration;
        if (std::fabs(static_cast<double>(block->sampleCount) - sampleRate * needed) > sampleRate * 0.05) {
            auto second = std::make_unique<RenderBlock>();
            ConstructRenderBlock(*second);
            if (RenderFill(layer.filepath, layer.fileId, layer.sourceOffset, static_cast<float>(needed), sampleRate,
                           layer.stereo, *second, layer.groupTrack, layer.fillLoop) &&
                second->sampleCount > 0) {
                block->samplesL = std::move(second->samplesL);
                block->samplesR = std::move(second->samplesR);
                block->stereo = second->stereo;
                block->sampleCount = second->sampleCount;
                block->segments = std::move(second->segments);
                block->segmentCount = second->segmentCount;
                block->seams = std::move(second->seams);
                block->seamCount = second->seamCount;
                layer.sourceCutShort = false;  // planned anew over what the file holds now
                PlanToChunks(*block, layer);
                if (eq) {
                    ApplyEq(layer, sampleRate, block->samplesL.Write());
                    if (HasRight(*block)) {
                        ApplyEq(layer, sampleRate, block->samplesR.Write());
                    }
                }
            }
        }
    }

    bool shifted = false;
    if (std::fabs(layer.pitchShift) > 0.01f && block->sampleCount > 64) {
        const double ratio = std::pow(2.0, static_cast<double>(layer.pitchShift) / 12.0);
        const auto count = static_cast<int32_t>(std::trunc(block->sampleCount / ratio + 0.5));
        if (count > 0) {
            shifted = true;
            ShiftSamples(block->samplesL, count, ratio);
            if (HasRight(*block)) {
                ShiftSamples(block->samplesR, count, ratio);
            }
            block->sampleCount = count;
            block->duration = static_cast<float>(static_cast<double>(count) / sampleRate);
        }
    }

    // A layer rendered again to the very samples of its kept render (a fill planned again with the same
    // seed and shift) takes that render's measurements, which depend on the samples alone.
    const std::shared_ptr<const KeptRender> same =
        keeping ? FindKeptSamples(layer.id, *block, sampleRate) : nullptr;
    if (same != nullptr) {
        block->overview = same->overview;
        block->greatestPeak = same->greatestPeak;
    } else {
        MeasureBlockPeaks(*block);
    }
    block->gain = LayerBlockGain(layer, *block);
    block->baseGain = block->gain;

    Loudness measured;
    if (!engine.normalizeLUFS || block->sampleCount < 1) {
        layer.normGain = 1.0f;
    } else {
        const float target = engine.groupTargetLUFS[static_cast<std::size_t>(std::clamp(layer.group, 0, 2))];
        if (same != nullptr && same->loudness.measured) {
            measured = same->loudness;
        } else {
            measured.measured = true;
            measured.lufs = MeasureIntegratedLoudness(block->samplesL.data(),
                                                      HasRight(*block) ? block->samplesR.data() : nullptr,
                                                      block->sampleCount, sampleRate);
        }
        float g = 1.0f;
        if (NormGainToward(target, measured, block->samplesL, HasRight(*block) ? &block->samplesR : nullptr, g)) {
            block->normGain = g;
            layer.normGain = g;
        }
        RememberLoudness(*block, measured, sampleRate);
    }

    AttachChannels(layer, engine, sampleRate, *block);
    if (keeping) {
        // A layer's own segment (or Alloy sound) rendered again from what this render taught it comes out
        // the same: the same source, the pitch analysis of the same samples, the same shift. A fill is
        // planned anew from its new plan or track, so only its inputs before the render are matched.
        std::string findings;
        if (sourced && layer.procMode != kFill) {
            findings = RenderKey(layer, engine, sampleRate, event, scaleType, scaleRoot, refreshOnly);
        }
        KeepRender(layer.id, MakeKeptRender(std::move(inputs), std::move(findings), *block, layer, sourced, shifted,
                                            sampleRate, measured));
    }
    AppendBlock(engine, *block, layer, sampleRate);
}

void AppendUnrenderedBlocks(AudioEngine& engine, const std::vector<LayerResult>& layers,
                            const std::vector<int32_t>& layerIndices, int32_t sampleRate, const float* eventGains,
                            int32_t eventCount, const Event* events) {
    struct Record {
        const LayerResult* layer;
        int32_t index;
        const Event* event;
        std::shared_ptr<const EventCurveData> curve;
        SharedRecord<BlockShapes> shapes;
    };
    std::vector<Record> records;
    records.reserve(layerIndices.size());
    for (const int32_t index : layerIndices) {
        if (index < 0 || index >= static_cast<int32_t>(layers.size())) {
            continue;
        }
        const LayerResult& layer = layers[static_cast<std::size_t>(index)];
        if (!LayerRendersBlock(layer)) {
            continue;
        }
        const bool eventInRange = layer.eventIdx >= 0 && layer.eventIdx < eventCount;
        const Event* event = events != nullptr && eventInRange ? &events[layer.eventIdx] : nullptr;
        records.push_back({&layer, index, event, FillCurve(layer, event), LayerBlockShapes(layer)});
    }
    // A record is a few field writes: they are made in place, under one lock, into room reserved once
    // (no block is built elsewhere and copied in) and faulted in beforehand.
    PrefaultBlockRoom(engine, records.size());
    EngineHold hold(engine);
    engine.sampleRate.store(sampleRate);
    const bool fadesParallel = engine.blockFadeIns.size() == engine.blocks.size() &&
                               engine.blockFadeOuts.size() == engine.blocks.size();
    const std::size_t needed = engine.blocks.size() + records.size();
    if (engine.blocks.capacity() < needed) {
        engine.blocks.reserve(std::max(needed, engine.blocks.capacity() * 2));
    }
    for (Record& record : records) {
        RenderBlock& block = engine.blocks.emplace_back();
        PlaceBlock(block, *record.layer, eventGains, record.event != nullptr, record.event, std::move(record.curve),
                   std::move(record.shapes));
        block.resultIndex = record.index;
        block.resultKey = static_cast<uint32_t>(record.layer->id);
        block.dirty = true;
        block.firstRenderPending = true;
        if (fadesParallel) {
            engine.blockFadeIns.push_back(record.layer->fadeIn);
            engine.blockFadeOuts.push_back(record.layer->fadeOut);
        }
    }
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
}

bool GroupNormGain(const AudioEngine& engine, int32_t group, const RenderBlock& block, float& g) {
    if (!engine.normalizeLUFS || block.sampleCount < 1) {
        g = 1.0f;
        return true;
    }
    const float target = engine.groupTargetLUFS[static_cast<std::size_t>(std::clamp(group, 0, 2))];
    const int32_t rate = engine.sampleRate.load();
    const SampleBuffer* right = HasRight(block) ? &block.samplesR : nullptr;
    const BlockOverview& overview = *block.overview;
    Loudness measured;
    measured.measured = true;
    if (overview.loudnessMeasured && overview.loudnessRate == rate) {
        measured.lufs = overview.loudnessLufs;
        measured.peakMeasured = overview.peakMeasured;
        measured.peak = overview.peak;
    } else {
        measured.lufs = MeasureIntegratedLoudness(block.samplesL.data(), right != nullptr ? right->data() : nullptr,
                                                  block.sampleCount, rate);
    }
    return NormGainToward(target, measured, block.samplesL, right, g);
}

void RenormalizeLayerBlock(AudioEngine& engine, LayerResult& layer, int32_t layerIndex) {
    // A copy of the layer's rendered block (its samples and overview shared), taken under the lock and
    // measured outside it (released after it too).
    RenderBlock rendered;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (RenderBlock& block : engine.blocks) {
            if (block.resultIndex != layerIndex) continue;
            block.group = layer.group;
            if (block.dirty || found) continue;
            CopyRenderBlock(rendered, block);
            found = !rendered.samplesL.empty();
        }
    }
    if (!found) return;  // not rendered yet: its first render normalises toward the group it is in then

    float g = 1.0f;
    if (!GroupNormGain(engine, layer.group, rendered, g)) return;
    layer.normGain = g;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (RenderBlock& block : engine.blocks) {
        if (block.resultIndex == layerIndex && !block.dirty && block.samplesL.data() == rendered.samplesL.data()) {
            block.normGain = g;
        }
    }
}
