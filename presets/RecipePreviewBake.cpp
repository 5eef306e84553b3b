/*
 * Turns a recipe into a short mono WAV, using a project and an engine that live only as long as
 * one bake. BakeRecipePreview builds the recipe's event into layers, shifts them so that the
 * earliest starts at 0, renders them into the engine and normalises the block gains.
 * MixPreviewBlocks then sums the blocks into one buffer, FinishPreviewSamples levels and trims it
 * in place, and WritePreviewFile puts it on disk. The order is fixed, because the mix reads the
 * gains and times that the earlier steps leave in the engine. A step that yields nothing ends the
 * bake before the file at the path is touched.
 */
#include "presets/RecipePreviewBake.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include "audio/AudioEngine.h"
#include "audio/MixStereo.h"
#include "audio/SampleMath.h"
#include "builder/BlockGains.h"
#include "builder/EventBuild.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "export/RiffWavWriter.h"
#include "library/LibraryManager.h"
#include "model/Event.h"
#include "model/Project.h"
#include "presets/PresetFields.h"
#include "presets/PresetRecords.h"
#include "presets/RecipePreview.h"

namespace fs = std::filesystem;

namespace {

// Held as a double so that products such as block.start * kRate are worked out in double precision
// before they are cut to sample indices.
constexpr double kRate = kPreviewRate;

// Linear read of one channel at source position p (the last sample past the end).
float ReadLinear(std::span<const float> samples, int64_t i, double frac) {
    // The caller keeps i inside the buffer; only the neighbour is checked here. With samples 0.2
    // and 0.6 and frac 0.25 the result is 0.2 + 0.4 * 0.25 = 0.3.
    const auto a = samples[static_cast<size_t>(i)];
    const auto next = static_cast<size_t>(i + 1);
    const float b = next < samples.size() ? samples[next] : a;
    return a + (b - a) * static_cast<float>(frac);
}

// The envelope of a block at local time t of a block D seconds long.
float PreviewEnvelope(const RenderBlock& block, double t, double d) {
    // An event curve takes the place of the block's own intGain, while the fill gain multiplies
    // whichever was used. With none of them the envelope stays 1.
    float envelope = 1.0f;
    if (block.eventCurve && block.eventCurveCount >= 2) {
        const int32_t count = std::min<int32_t>(block.eventCurveCount, static_cast<int32_t>(block.eventCurve->size()));
        // The local time is spread over the count - 1 steps between points: with 11 points and t
        // at half of d, u is 10 * 0.5 = 5.
        const double u = (count - 1) * t / d;
        const float value = std::clamp(CurveAt(block.eventCurve->data(), static_cast<float>(u), count - 2), 0.0f, 1.0f);
        const float scaled = std::clamp(value * block.eventCurveScale, 0.0f, 1.0f);
        // The curve moves the level between 0.3 and 1, so its lowest point does not silence the
        // block. A scaled value of 0.5 gives 0.3 + 0.35 = 0.65.
        envelope = 0.3f + 0.7f * scaled;
    } else if (block.hasIntGain) {
        envelope = CurveAt(block.shapes->intGain.data(), static_cast<float>(std::clamp(t / d, 0.0, 1.0) * 255.0), 254);
    }
    if (block.hasFillGain) {
        // The fill curve runs over its own length when it has one, else over the block. Past that
        // length the position stays at 127: with a length of 2 s, t = 0.5 gives 31.75 and t = 3
        // gives 127.
        const double length = block.fillGainLength > 0.0f ? block.fillGainLength : d;
        const double u = std::min(1.0, t / length) * 127.0;
        envelope *= CurveAt(block.shapes->fillGain.data(), static_cast<float>(std::max(0.0, u)), 126);
    }
    return envelope;
}

}  // namespace

// The bake derives its project length (this plus 2 s) and its mix limit (this plus 1 s) from the
// result, so the clamp also bounds the work. A recipe of 60 s is built at 30 s.
float PreviewBaseDuration(const EventPreset& preset) { return std::clamp(preset.duration, 0.3f, 30.0f); }

Event MakePreviewEvent(const EventPreset& preset, float duration) {
    Event event;
    event.time = preset.syncOffset;
    event.duration = duration;
    event.presetName = preset.name;
    CopyPresetSettings(event, preset);
    // Set after CopyPresetSettings, so the recipe's gain holds whatever the copy put there.
    event.gain = preset.gain;
    if (preset.shape == kKindClip && !preset.pinnedFile.empty()) {
        event.pinnedFile = preset.pinnedFile;
        event.hasPins = true;
        CopyClipRegion(event, preset);
    }
    return event;
}

int64_t PreviewSampleCount(const AudioEngine& engine, double maxSeconds) {
    double end = 0.0;
    // Muted blocks count towards the length although the mix skips them; the silence they leave at
    // the end is cut by FinishPreviewSamples.
    for (const RenderBlock& block : engine.blocks) {
        end = std::max(end, static_cast<double>(block.start) + static_cast<double>(block.duration));
    }
    end = std::min(end, maxSeconds);
    return std::max<int64_t>(0, static_cast<int64_t>(end * kRate));
}

std::vector<float> MixPreviewBlocks(const AudioEngine& engine, int64_t n) {
    std::vector<float> out(static_cast<size_t>(std::max<int64_t>(0, n)), 0.0f);
    for (size_t b = 0; b < engine.blocks.size(); ++b) {
        const RenderBlock& block = engine.blocks[b];
        if (block.muted) continue;
        const double d = block.duration;
        // The negated test skips a NaN duration as well as zero and negative ones, since the
        // envelope divides by d.
        if (!(d > 0.0)) continue;

        // 1. Fades held to the block.
        double fadeIn = DefaultBlockFadeIn(engine, static_cast<int32_t>(b));
        double fadeOut = DefaultBlockFadeOut(engine, static_cast<int32_t>(b));
        // A fade lasts at least 3 % of the block or 15 ms, whichever is longer, and at most 45 %,
        // but on short blocks the lower bound wins. For d = 1 s the limits are 0.03 and 0.45 s;
        // for d = 0.02 s both are 0.015 s. The max keeps low <= high, which std::clamp requires.
        const double low = std::max(0.03 * d, 0.015);
        const double high = std::max(low, 0.45 * d);
        fadeIn = std::clamp(fadeIn, low, high);
        fadeOut = std::clamp(fadeOut, low, high);
        // Matters for blocks under about 33 ms, where the lower bound has won. At d = 0.02 s the
        // fades sum to 0.03 s, more than 0.018 s, so both shrink by 0.6 to 0.009 s.
        if (fadeIn + fadeOut > 0.9 * d) {
            const double scale = 0.9 * d / (fadeIn + fadeOut);
            fadeIn *= scale;
            fadeOut *= scale;
        }

        // 2. The output range.
        const int64_t first = std::clamp<int64_t>(static_cast<int64_t>(block.start * kRate), 0, n);
        const int64_t last = std::clamp<int64_t>(static_cast<int64_t>((block.start + d) * kRate), first, n);
        const float gains = block.gain * block.normGain * block.eventGain;
        // A negative sampleCount becomes 0 before the unsigned cast, which would turn it into a
        // huge count. In stereo the shorter channel decides, since both are read at the same
        // index.
        const auto available = static_cast<int64_t>(
            std::min<size_t>(static_cast<size_t>(std::max(0, block.sampleCount)),
                             block.stereo ? std::min(block.samplesL.size(), block.samplesR.size()) : block.samplesL.size()));

        for (int64_t j = first; j < last; ++j) {
            // 3. The source value.
            const double t = static_cast<double>(j - first) / kRate;
            const double p = t * kRate;
            const auto i = static_cast<int64_t>(p);
            // A block can last longer than its rendered samples; positions past them add nothing.
            if (i < 0 || i >= available) continue;
            const double frac = p - static_cast<double>(i);
            float value = ReadLinear(block.samplesL.view(), i, frac);
            if (block.stereo) value = 0.5f * (value + ReadLinear(block.samplesR.view(), i, frac));
            // 4.-5. Fades.
            float in = 1.0f;
            if (t < fadeIn) in = FadeInShape(static_cast<float>(t / fadeIn));
            float outGain = 1.0f;
            if (d - t < fadeOut) outGain = FadeOutShape(static_cast<float>((d - t) / fadeOut));
            // 6.-7. Envelope and sum.
            out[static_cast<size_t>(j)] += value * in * gains * outGain * PreviewEnvelope(block, t, d);
        }
    }
    return out;
}

void FinishPreviewSamples(std::vector<float>& samples) {
    const float peak = LargestMagnitude(samples.data(), samples.size());
    // A buffer at or below this peak keeps its level, so near silence is not blown up. Above it, a
    // peak of 0.354 gives a gain of 2.
    if (peak > 0.001f) {
        const float gain = 0.708f / peak;
        for (float& s : samples) s *= gain;
    }
    // The trim follows the gain, so its threshold applies to the levelled signal. The negated
    // comparison also counts a NaN sample as silence.
    size_t m = samples.size();
    while (m > 0 && !(std::fabs(samples[m - 1]) >= 0.00001f)) --m;
    if (m < samples.size()) {
        // Only a buffer that lost samples is faded. k counts back from the end: with f = 480 the
        // last sample is scaled by 1/480 and the 480th from the end by 1. With m = 0 the loop does
        // nothing and the resize empties the buffer.
        const size_t f = std::min<size_t>(m, 480);
        for (size_t k = 1; k <= f; ++k) samples[m - k] *= static_cast<float>(k) / static_cast<float>(f);
        samples.resize(m);
    }
}

bool WritePreviewFile(const std::string& path, const std::vector<float>& samples) {
    const std::string temporary = path + ".tmp";
    RiffWavFormat format;
    format.sampleRate = kPreviewRate;
    format.channels = 1;
    format.bitsPerSample = 16;
    RiffWavWriter writer;
    if (!RiffWavOpen(writer, temporary, format)) return false;
    const auto frames = static_cast<int64_t>(samples.size());
    const bool whole = RiffWavWriteFrames(writer, samples.data(), frames) == frames;
    // Closed even after a short write; both results must hold before the rename may replace the
    // file at path.
    const bool closed = RiffWavClose(writer);
    std::error_code error;
    if (whole && closed) {
        fs::rename(temporary, path, error);
        if (!error) return true;
        std::fprintf(stderr, "[Presets] could not place the preview %s: %s\n", path.c_str(), error.message().c_str());
    }
    fs::remove(temporary, error);
    return false;
}

void BakeRecipePreview(const EventPreset& preset) {
    LibraryManager& library = GetLibraryManager();
    // 1.-3.
    if (library.scanning.load()) return;
    const std::string path = RecipePreviewPath(preset);
    if (path.empty()) return;
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    const float d = PreviewBaseDuration(preset);

    // 4.-6. A private project with the recipe's event, built once.
    auto project = std::make_unique<Project>();
    project->totalDuration = d + 2.0f;
    project->events.push_back(MakePreviewEvent(preset, d));
    BuildEvent(*project, library, 0, -1.0f, -1.0f, false, false, 0);
    if (preset.shape == kKindClip) {
        std::lock_guard<std::recursive_mutex> lock(project->mutex);
        ReloadClipAndBedEvents(*project);
    }
    std::vector<LayerResult>& layers = project->results;
    if (layers.empty()) return;

    // 7. The earliest layer starts at 0.
    float earliest = layers.front().startTime;
    for (const LayerResult& layer : layers) earliest = std::min(earliest, layer.startTime);
    // Starts of 0.5 and 0.8 s become 0 and 0.3 s: the preview opens without a gap and the spacing
    // between layers is kept.
    for (LayerResult& layer : layers) layer.startTime -= earliest;

    // 8.-9. A private engine renders the layers.
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->normalizeLUFS = true;
    ResetRenderCache(*engine, kPreviewRate, static_cast<int32_t>(layers.size()));
    // One gain is enough for the array passed below, because the private project holds a single
    // event at index 0.
    const float eventGain = preset.gain;
    for (size_t l = 0; l < layers.size(); ++l) {
        RenderLayerBlock(*engine, layers[l], static_cast<int32_t>(l), kPreviewRate, &eventGain, 1,
                         project->events.data(), project->scaleType, project->scaleRoot, false);
    }
    NormaliseBlockGains(*engine, true);

    // 10.-13. Mix, level, trim. A render that is silent throughout leaves the older preview in place.
    const int64_t n = PreviewSampleCount(*engine, static_cast<double>(d) + 1.0);
    if (n <= 0) return;
    std::vector<float> samples = MixPreviewBlocks(*engine, n);
    FinishPreviewSamples(samples);
    if (samples.empty()) return;

    // 14. Write.
    WritePreviewFile(path, samples);
}
