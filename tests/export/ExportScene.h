#pragma once
// A timeline for the export tests, made by code: a private engine with render blocks at known places, the
// layers they belong to, the three track groups and an export request into a temporary folder.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/Reverb.h"
#include "builder/RenderCache.h"
#include "export/ExportRequest.h"
#include "export/WavExport.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "tests/audio/MixFixtures.h"
#include "tests/export/WavChunks.h"
#include "tests/support/TempDir.h"

namespace export_scene {

inline constexpr int32_t kRate = 48000;

// Seeded noise in [-amplitude, amplitude] (a fixed LCG, the same on every library).
inline std::vector<float> Noise(int64_t count, float amplitude, uint32_t seed)
{
    std::vector<float> out(static_cast<size_t>(count));
    uint32_t state = seed * 2654435761u + 1u;
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return out;
}

struct ExportScene {
    std::unique_ptr<AudioEngine> engine = mix_fixtures::ReadyEngine(kRate);
    std::vector<LayerResult> layers;
    std::vector<Event> events;
    std::array<TrackGroup, kTrackGroupCount> groups = DefaultTrackGroups();
    TempDir dir;
    ExportRequest request;
    ReverbSettings reverb;
    float totalDuration = 6.0f;

    ExportScene()
    {
        request.outputFolder = dir / "out";
        request.exportName = "Reel 1";
        reverb.enabled = true;
        for (TrackGroup& group : groups) group.usedTracks = 0;
    }

    // A block of `samples` (mono, or stereo with `right`) at `start` in `group`, on lane `lane` of that
    // group; its layer is named `name`. Returns the block index.
    int32_t Add(const std::string& name, float start, std::vector<float> samples, int32_t group = 1,
                int32_t lane = 0, std::vector<float> right = {})
    {
        RenderBlock block;
        ConstructRenderBlock(block);
        block.start = start;
        block.originalStart = start;
        block.sampleCount = static_cast<int32_t>(samples.size());
        block.duration = static_cast<float>(samples.size()) / static_cast<float>(kRate);
        block.samplesL.Assign(std::move(samples));
        block.stereo = !right.empty();
        block.samplesR.Assign(std::move(right));
        block.group = group;
        block.resultIndex = static_cast<int32_t>(layers.size());
        LayerResult layer;
        layer.name = name;
        layer.startTime = start;
        layer.duration = block.duration;
        layer.group = group;
        layer.groupTrack = lane;
        layer.weight = 0.5f;
        block.resultKey = static_cast<uint32_t>(layer.id);
        layers.push_back(layer);
        engine->blocks.push_back(std::move(block));
        groups[static_cast<size_t>(group)].usedTracks =
            std::max(groups[static_cast<size_t>(group)].usedTracks, lane + 1);
        return static_cast<int32_t>(engine->blocks.size() - 1);
    }

    // Global tracks from the groups' lanes, as track assignment leaves them.
    void AssignGlobalTracks()
    {
        for (LayerResult& layer : layers) layer.track = GroupFirstTrack(groups, layer.group) + layer.groupTrack;
    }

    int32_t Export(WavExportOptions options, float workIn = -1.0f, float workOut = -1.0f)
    {
        AssignGlobalTracks();
        if (options.exportName.empty()) options.exportName = request.exportName;
        return ExportWAV(request, layers, *engine, kRate, groups, totalDuration, options, workIn, workOut, &events);
    }

    std::string Path(const std::string& relative) const { return request.outputFolder + "/" + relative; }
};

// The samples of a 24-bit file as floats, one list per channel.
inline std::vector<std::vector<float>> ReadChannels(const std::string& path)
{
    const wav_chunks::WavFile wav = wav_chunks::ReadWav(path);
    const wav_chunks::FmtFields fmt = wav_chunks::ReadFmt(wav);
    std::vector<std::vector<float>> channels(fmt.channels);
    if (fmt.channels == 0) return channels;
    const std::vector<int32_t> pcm = wav_chunks::ReadPcm24(wav);
    for (std::vector<float>& channel : channels) channel.reserve(pcm.size() / fmt.channels);
    for (size_t i = 0; i < pcm.size(); ++i) {
        channels[i % fmt.channels].push_back(static_cast<float>(pcm[i]) / 8388608.0f);
    }
    return channels;
}

inline uint64_t TimeReference(const std::string& path)
{
    const wav_chunks::BextRead bext = wav_chunks::ReadBext(wav_chunks::ReadWav(path));
    return static_cast<uint64_t>(bext.timeHigh) << 32 | bext.timeLow;
}

inline std::string Description(const std::string& path)
{
    return wav_chunks::ReadBext(wav_chunks::ReadWav(path)).description;
}

}  // namespace export_scene
