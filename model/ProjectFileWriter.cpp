#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/EventJson.h"
#include "model/HugePages.h"
#include "model/JsonWriter.h"
#include "model/ProjectFile.h"
#include "model/TextHelpers.h"

#ifndef QV_VERSION_TEXT
#error "QV_VERSION_TEXT (the application's version) must be defined by the build"
#endif

const char* ProjectSavedByText() {
    return QV_VERSION_TEXT;
}

namespace {

namespace fs = std::filesystem;

// The video path as stored: below the project folder it is relative to it (the canonical forms of both
// compared by whole components), anywhere else exactly as the context holds it.
std::string StoredVideoPath(const std::string& videoPath, const std::string& folder) {
    if (videoPath.empty()) {
        return videoPath;
    }
    std::error_code error;
    const fs::path video = fs::weakly_canonical(videoPath, error);
    if (error) {
        return videoPath;
    }
    const fs::path base = fs::weakly_canonical(folder, error);
    if (error) {
        return videoPath;
    }
    std::string relative;
    if (!PathLiesWithin(video.string(), base.string(), &relative) || relative.empty()) {
        return videoPath;
    }
    return relative;
}

// Every distinct non-empty id the document refers to, in ascending byte order, with the path of the first
// layer that plays it (empty when no layer names a path that can name a file). Reading the file back
// registers that path for the id, so it is what the identities know after a reopen when they know no
// path for the id now.
std::map<std::string, std::string> ReferencedFileIds(const Project& project) {
    std::map<std::string, std::string> ids;
    auto add = [&ids](const std::string& id, const std::string* layerPath = nullptr) {
        if (id.empty()) {
            return;
        }
        std::string& path = ids[id];
        if (path.empty() && layerPath != nullptr && !layerPath->empty() && layerPath->front() == '/' &&
            !HasControlBytes(*layerPath)) {
            path = *layerPath;
        }
    };
    for (const LayerResult& layer : project.results) {
        add(layer.fileId, &layer.filepath);
        add(layer.alloyMid.fileId);
        add(layer.alloyHigh.fileId);
        add(layer.alloyEnv.fileId);
    }
    for (const Event& event : project.events) {
        add(event.pinnedFileId);
        for (const std::string& id : event.pinnedFileIds) {
            add(id);
        }
    }
    for (const std::string& id : project.bannedFileIds) {
        add(id);
    }
    return ids;
}

// A "fileRefs" path as written: through the collected-path map. A path inside the written file's "Audio"
// folder that the map does not hold (the copy the collection registered for an id the identities did not
// know) is written relative to the file's folder, as the sources copied there are.
std::string FileRefPathText(const CollectedPathMap& collected, const std::string& path,
                            const std::string& audioFolder) {
    std::string text = CollectedPathFor(collected, path);
    std::string below;
    if (text == path && !path.empty() && PathLiesWithin(path, audioFolder, &below) && !below.empty()) {
        text = "Audio/" + below;
    }
    return text;
}

// The text written for a stored path, as CollectedPathFor gives it, without a copy: the layers name a
// path each, and a large project has tens of thousands.
const std::string& WrittenPath(const CollectedPathMap& collected, const std::string& path) {
    if (path.empty()) {
        return path;
    }
    const auto found = collected.find(path);
    return found == collected.end() ? path : found->second;
}

// "key" and the strings as a compact list.
template <typename Strings>
void WriteCompactStrings(JsonWriter& w, std::string_view key, const Strings& strings) {
    JsonBeginCompactStringArray(w, key);
    for (const std::string& text : strings) {
        JsonWriteCompactStringElement(w, text);
    }
    JsonEndCompactStringArray(w);
}

void WriteFloatArray(JsonWriter& w, std::string_view key, const float* values, size_t count) {
    JsonWriteFloatLinesLossless(w, key, std::span<const float>(values, count));
}

void WriteAlloySource(JsonWriter& w, std::string_view key, const AlloySource& source,
                      const CollectedPathMap& collected) {
    JsonWriteKey(w, key);
    JsonBeginObject(w);
    JsonWriteStringValue(w, "filepath", WrittenPath(collected, source.filepath));
    if (!source.fileId.empty()) {
        JsonWriteStringValue(w, "fileId", source.fileId);
    }
    JsonWriteFloatExact(w, "offset", source.offset);
    JsonWriteFloatExact(w, "duration", source.duration);
    JsonWriteStringValue(w, "name", source.name);
    JsonEndObject(w);
}

void WriteLayer(JsonWriter& w, const LayerResult& layer, const CollectedPathMap& collected) {
    JsonWriteStringValue(w, "name", layer.name);
    JsonWriteStringValue(w, "filepath", WrittenPath(collected, layer.filepath));
    if (!layer.fileId.empty()) {
        JsonWriteStringValue(w, "fileId", layer.fileId);
    }
    JsonWriteFloatExact(w, "sourceOffset", layer.sourceOffset);
    JsonWriteFloatExact(w, "sourceDuration", layer.sourceDuration);
    JsonWriteFloatExact(w, "startTime", layer.startTime);
    JsonWriteFloatExact(w, "duration", layer.duration);
    JsonWriteFloatLossless(w, "weight", layer.weight);
    JsonWriteInt(w, "eventIdx", layer.eventIdx);
    JsonWriteInt(w, "track", layer.track);
    JsonWriteInt(w, "group", layer.group);
    JsonWriteInt(w, "groupTrack", layer.groupTrack);
    JsonWriteInt(w, "procMode", layer.procMode);
    JsonWriteFloatExact(w, "fadeIn", layer.fadeIn);
    JsonWriteFloatExact(w, "fadeOut", layer.fadeOut);
    JsonWriteFloatExact(w, "audioSyncOffset", layer.audioSyncOffset);
    JsonWriteBool(w, "stereo", layer.stereo);
    JsonWriteBool(w, "muted", layer.muted);
    if (layer.customFades) {
        JsonWriteBool(w, "customFades", true);
    }
    if (layer.fillLoop) {
        JsonWriteBool(w, "fillLoop", true);
    }
    // What the layer sounds like is written so that it reads back exactly (see JsonWriteFloatLossless):
    // gains, shift, offset and curves. A value left out reads back as its default, so one is left out
    // only when it is that default.
    JsonWriteFloatLossless(w, "layerGain", layer.layerGain, 1.0f);
    if (layer.userVolume != 1.0f) {
        JsonWriteFloatLossless(w, "userVolume", layer.userVolume, 1.0f);
    }
    if (std::fabs(layer.normGain - 1.0f) > 0.001f) {
        JsonWriteFloatLossless(w, "normGain", layer.normGain, 1.0f);
    }
    if (std::fabs(layer.pitchShift) > 0.001f) {
        JsonWriteFloatLossless(w, "pitchShift", layer.pitchShift);
    }
    if (std::fabs(layer.pitchVarShift) > 0.001f) {
        JsonWriteFloatLossless(w, "pitchVarShift", layer.pitchVarShift);
    }
    if (layer.deconOffset != 0.0f) {
        JsonWriteFloatExact(w, "deconOffset", layer.deconOffset);
    }
    if (layer.hasIntGain) {
        WriteFloatArray(w, "intGain", layer.intGain.data(), layer.intGain.size());
    }
    if (layer.hasFillGain) {
        WriteFloatArray(w, "fillGain", layer.fillGain.data(), layer.fillGain.size());
    }
    if (layer.hasDeconGain) {
        WriteFloatArray(w, "deconGain", layer.deconGain.data(), layer.deconGain.size());
    }
    if (layer.hasEqGains) {
        WriteFloatArray(w, "eqGains", layer.eqGains.data(), layer.eqGains.size());
    }
    if (std::any_of(layer.bandProfile.begin(), layer.bandProfile.end(), [](float v) { return v != 0.0f; })) {
        WriteFloatArray(w, "bandProfile", layer.bandProfile.data(), layer.bandProfile.size());
    }
    if (layer.procMode == 1 && !layer.fillChunks.empty()) {
        JsonWriteKey(w, "fillChunks");
        JsonBeginArray(w);
        for (const FillChunk& chunk : layer.fillChunks) {
            JsonBeginObject(w);
            JsonWriteInt(w, "s", chunk.s);
            JsonWriteInt(w, "l", chunk.l);
            JsonWriteInt(w, "x", chunk.x);
            JsonEndObject(w);
        }
        JsonEndArray(w);
    }
    if (layer.procMode == 3) {
        JsonWriteFloatLossless(w, "alloyMorph", layer.alloyMorph, 1.0f);
        JsonWriteInt(w, "alloyAlgo", layer.alloyAlgo);
        // The project's Alloy settings as the layer took them when it was built, and its two curves.
        JsonWriteFloatLossless(w, "alloyTransferDepth", layer.alloyTransferDepth, 0.2f);
        JsonWriteFloatLossless(w, "alloyAttackGraft", layer.alloyAttackGraft, 0.03f);
        JsonWriteFloatLossless(w, "alloyMicroPitch", layer.alloyMicroPitch, 0.03f);
        JsonWriteInt(w, "alloyFilterBands", layer.alloyFilterBands);
        if (layer.hasAlloyCurves) {
            WriteFloatArray(w, "alloyCurveA", layer.alloyCurveA.data(), layer.alloyCurveA.size());
            WriteFloatArray(w, "alloyCurveB", layer.alloyCurveB.data(), layer.alloyCurveB.size());
        }
        WriteAlloySource(w, "alloyMid", layer.alloyMid, collected);
        WriteAlloySource(w, "alloyHigh", layer.alloyHigh, collected);
        WriteAlloySource(w, "alloyEnv", layer.alloyEnv, collected);
    }
}

void WriteTraceEvent(JsonWriter& w, const TraceEvent& event) {
    JsonWriteFloatExact(w, "time", event.time);
    JsonWriteInt(w, "type", event.type);
    JsonWriteFloat(w, "confidence", event.confidence);
    JsonWriteInt(w, "tier", event.tier);
    JsonWriteFloatExact(w, "suggestedDuration", event.suggestedDuration, 1.0f);
    JsonWriteInt(w, "suggestedShape", event.suggestedShape);
    JsonWriteFloat(w, "intensity", event.intensity, 1.0f);
    JsonWriteFloat(w, "suggestedGain", event.suggestedGain, 1.0f);
    JsonWriteFloatExact(w, "suggestedSyncOffset", event.suggestedSyncOffset);
    JsonWriteFloat(w, "suggestedWeightCenter", event.suggestedWeightCenter, 0.3f);
    JsonWriteFloat(w, "suggestedSpread", event.suggestedSpread, 0.3f);
    if (event.hasIntensityCurve != 0) {
        WriteFloatArray(w, "intensityCurve", event.intensityCurve.data(), event.intensityCurve.size());
    }
    if (!event.keywords.empty()) {
        JsonWriteStringValue(w, "keywords", event.keywords.view());
    }
    if (!event.presetName.empty()) {
        JsonWriteStringValue(w, "presetName", event.presetName.view());
    }
    JsonWriteBool(w, "accepted", event.accepted != 0);
    JsonWriteInt(w, "peelLayer", event.peelLayer);
}

void WriteOptical(JsonWriter& w, const ProjectSaveContext& context, const TraceResult& trace) {
    JsonWriteKey(w, "optical");
    JsonBeginObject(w);
    JsonWriteFloatExact(w, "duration", trace.durationSec);
    JsonWriteFloat(w, "fps", trace.analysisFps);
    JsonWriteInt(w, "numFrames", trace.numFrames);
    JsonWriteFloat(w, "maxCompositeEnergy", trace.maxComposite);
    JsonWriteFloat(w, "opticalDetail", context.opticalDetail);
    JsonWriteBool(w, "traceKeepAbove", context.traceKeepAbove);
    JsonWriteFloatLossless(w, "spatialAmount", context.spatialAmount);
    JsonWriteBool(w, "spatialEnhanced", context.spatialEnhanced);
    JsonWriteInt(w, "frameStride", kOpticalFrameStride);
    JsonBeginRowArray(w, "frames");
    for (const TraceFrame& f : trace.frames) {
        const float row[kOpticalFrameStride] = {f.time,       f.brightness, f.brightnessDelta, f.motion,
                                                f.histogramDiff, f.colorTemp, f.saturation,    f.impact,
                                                f.flow,       f.composite,  f.adaptiveThr};
        JsonWriteNumberRow(w, row);
    }
    JsonEndArray(w);
    JsonWriteKey(w, "events");
    JsonBeginArray(w);
    for (const TraceEvent& event : trace.events) {
        JsonBeginObject(w);
        WriteTraceEvent(w, event);
        JsonEndObject(w);
    }
    JsonEndArray(w);
    JsonEndObject(w);
}

// At least the bytes one line of a number list can take while it is written: a list is laid out at
// most this deep, and each element grows the text by the longest number before it is cut back.
constexpr size_t kNumberLineBytes = 2 + 2 * 4 + 16;

// A little more than the bytes one layer takes in the file (as element of "results"), so that its text
// fits the room reserved for it and is never copied to grow.
size_t LayerSize(const LayerResult& layer) {
    size_t values = layer.bandProfile.size();
    values += layer.hasIntGain ? layer.intGain.size() : 0;
    values += layer.hasFillGain ? layer.fillGain.size() : 0;
    values += layer.hasDeconGain ? layer.deconGain.size() : 0;
    values += layer.hasEqGains ? layer.eqGains.size() : 0;
    size_t bytes = 1200 + layer.name.size() + layer.filepath.size() + layer.fileId.size() +
                   layer.fillChunks.size() * 80 + values * kNumberLineBytes;
    if (layer.procMode == 3) {
        bytes += 1200 + (layer.alloyCurveA.size() + layer.alloyCurveB.size()) * kNumberLineBytes;
        for (const AlloySource* source : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
            bytes += source->filepath.size() + source->fileId.size() + source->name.size();
        }
    }
    // Names and paths with bytes that need escaping take up to six times their size.
    return bytes + (layer.name.size() + layer.filepath.size()) * 5;
}

// The text of layers [begin, end) as elements of the "results" array, at the writer's depth.
std::string LayerSliceText(const std::vector<LayerResult>& results, size_t begin, size_t end, int32_t depth,
                           const CollectedPathMap& collected) {
    JsonWriter w;
    w.depth = depth;
    w.needComma = begin > 0;
    size_t bytes = 0;
    for (size_t i = begin; i < end; ++i) {
        bytes += LayerSize(results[i]);
    }
    w.out.reserve(bytes);
    AdviseHugePages(w.out.data(), w.out.capacity());
    for (size_t i = begin; i < end; ++i) {
        JsonBeginObject(w);
        WriteLayer(w, results[i], collected);
        JsonEndObject(w);
    }
    return std::move(w.out);
}

// Everything before the layers: from the opening brace to the "results" key and its opening bracket.
// The writer is left at the depth of the layer objects.
std::string HeadText(const std::string& path, const ProjectSaveContext& context, const CollectedPathMap& collected,
                     JsonWriter& w) {
    const Project& project = *context.project;
    size_t bytes = 16384 + project.events.size() * 8000 + project.userShapes.size() * 4000 +
                   project.bannedFiles.size() * 64 + project.bannedFileIds.size() * 24 +
                   context.libraryPaths.size() * 64 + context.linkedGroups.size() * 64;
    bytes += (project.results.size() + project.events.size()) * 2;  // a rough bound on the file references
    w.out.reserve(bytes);
    AdviseHugePages(w.out.data(), w.out.capacity());
    w.out += '{';
    w.depth = 1;

    JsonWriteStringValue(w, "format", "Quorvane");
    JsonWriteInt(w, "version", kProjectFileVersion);
    JsonWriteInt(w, "minReaderVersion", kProjectMinReaderVersion);
    JsonWriteStringValue(w, "savedBy", ProjectSavedByText());
    JsonWriteStringValue(w, "videoPath", StoredVideoPath(context.videoPath, ParentFolder(path)));
    JsonWriteFloatExact(w, "videoStartTime", context.videoStartTime);
    JsonWriteFloatExact(w, "totalDuration", project.totalDuration, 30.0f);
    JsonWriteFloat(w, "fps", project.fps, 24.0f);
    JsonWriteInt(w, "projectSampleRate", static_cast<int32_t>(context.projectSampleRate));
    JsonWriteDoubleExact(w, "startTC", project.startTC);
    JsonWriteFloatLossless(w, "masterGain", context.masterGain, 1.0f);
    JsonWriteFloatLossless(w, "refGain", context.refGain, 1.0f);
    JsonWriteFloatLossless(w, "groupGain0", context.groupGain[0], 1.0f);
    JsonWriteFloatLossless(w, "groupGain1", context.groupGain[1], 1.0f);
    JsonWriteFloatLossless(w, "groupGain2", context.groupGain[2], 1.0f);
    if (!context.projectDescription.empty()) {
        JsonWriteStringValue(w, "projectDescription", context.projectDescription);
    }
    JsonWriteFloat(w, "maxEventDuration", project.maxEventDuration, 30.0f);
    JsonWriteInt(w, "scaleType", project.scaleType);
    JsonWriteInt(w, "scaleRoot", project.scaleRoot);
    JsonWriteInt(w, "pitchShiftProb", project.pitchShiftProb);
    JsonWriteInt(w, "freqShiftIntensity", project.freqShiftIntensity);
    JsonWriteInt(w, "reverseProb", project.reverseProb);
    JsonWriteBool(w, "normalizeLUFS", project.normalizeLUFS);
    JsonWriteInt(w, "alloyAlgorithm", project.alloyAlgorithm);
    JsonWriteFloatLossless(w, "alloyTransferDepth", project.alloyTransferDepth);
    JsonWriteFloatLossless(w, "alloyAttackGraft", project.alloyAttackGraft);
    JsonWriteFloatLossless(w, "alloyMicroPitch", project.alloyMicroPitch);
    JsonWriteInt(w, "alloyFilterBands", project.alloyFilterBands);

    WriteCompactStrings(w, "libraryPaths", context.libraryPaths);

    JsonWriteKey(w, "trackLayout");
    JsonBeginObject(w);
    JsonWriteBool(w, "budgetMode", project.budgetMode);
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        const TrackGroup& group = project.trackGroups[g];
        const char key[] = {'g', 'r', 'o', 'u', 'p', static_cast<char>('0' + g)};
        JsonWriteKey(w, std::string_view(key, sizeof(key)));
        JsonBeginObject(w);
        JsonWriteStringValue(w, "name", group.name.view());
        JsonWriteInt(w, "trackCount", group.trackCount);
        JsonWriteBool(w, "stereo", group.stereo);
        JsonWriteFloatLossless(w, "targetLUFS", group.targetLUFS);
        JsonEndObject(w);
    }
    JsonEndObject(w);

    WriteCompactStrings(w, "bannedFiles", project.bannedFiles);
    if (!project.bannedFileIds.empty()) {
        WriteCompactStrings(w, "bannedFileIds", project.bannedFileIds);
    }

    const std::map<std::string, std::string> ids = ReferencedFileIds(project);
    if (!ids.empty()) {
        FileIdentityCache& cache = GetFileIdentityCache();
        std::error_code ignored;
        const std::string audioFolder =
            (fs::absolute(fs::path(ParentFolder(path)) / "Audio", ignored).lexically_normal()).string();
        JsonWriteKey(w, "fileRefs");
        JsonBeginArray(w);
        for (const auto& [id, layerPath] : ids) {
            FileRef ref;
            if (!LookupFileRef(cache, id, &ref)) {
                ref = FileRef{};
            }
            if (ref.path.empty()) {
                ref.path = layerPath;
            }
            JsonBeginObject(w);
            JsonWriteStringValue(w, "id", id);  // the id asked for, not its canonical form
            if (ref.contentHash != 0) {
                JsonWriteStringValue(w, "hash", HashToHex16(ref.contentHash));
            }
            if (ref.sizeBytes != 0) {
                JsonWriteStringValue(w, "size", std::to_string(ref.sizeBytes));
            }
            JsonWriteStringValue(w, "path", FileRefPathText(collected, ref.path, audioFolder));
            JsonEndObject(w);
        }
        JsonEndArray(w);
    }

    if (!context.linkedGroups.empty()) {
        WriteCompactStrings(w, "linkedGroups", context.linkedGroups);
    }

    JsonWriteKey(w, "userShapes");
    JsonBeginArray(w);
    for (const UserShape& shape : project.userShapes) {
        JsonBeginObject(w);
        JsonWriteStringValue(w, "name", shape.name.view());
        JsonWriteStringValue(w, "keywords", shape.keywords.view());
        JsonWriteFloat(w, "defaultDuration", shape.defaultDuration);
        JsonWriteFloat(w, "spread", shape.spread);
        JsonWriteFloat(w, "weightCenter", shape.weightCenter);
        JsonWriteFloat(w, "intensityScale", shape.intensityScale);
        JsonWriteFloat(w, "weightOffset", shape.weightOffset);
        JsonWriteFloat(w, "syncOffset", shape.syncOffset);
        JsonWriteCurve256(w, "weight", shape.weight);
        JsonWriteCurve256(w, "intensity", shape.intensity);
        JsonEndObject(w);
    }
    JsonEndArray(w);

    WriteEventArrayJson(w, "events", project.events, collected);

    JsonWriteKey(w, "results");
    JsonBeginArray(w);
    return std::move(w.out);
}

// Everything after the layers: from the closing bracket of "results" to the closing brace.
std::string TailText(const ProjectSaveContext& context) {
    const TraceResult* trace = context.trace;
    JsonWriter w;
    w.out.reserve(16384 + context.scenes.size() * 400 +
                  (trace != nullptr ? trace->frames.size() * 90 + trace->events.size() * 6000 : 0));
    AdviseHugePages(w.out.data(), w.out.capacity());
    w.depth = 2;
    JsonEndArray(w);

    JsonWriteBool(w, "exportWithHandles", context.exportWithHandles);
    JsonWriteFloatLossless(w, "handleDuration", context.handleDuration);
    JsonWriteBool(w, "handleFullSource", context.handleFullSource);
    JsonWriteFloatLossless(w, "fadeInDuration", context.fadeInDuration);
    JsonWriteFloatLossless(w, "fadeOutDuration", context.fadeOutDuration);
    JsonWriteBool(w, "snapToFrames", context.snapToFrames);
    JsonWriteBool(w, "exportAAFMarkers", context.exportAAFMarkers);
    JsonWriteBool(w, "exportAAFVolAuto", context.exportAAFVolAuto);
    JsonWriteBool(w, "exportFillVirtual", context.exportFillVirtual);
    JsonWriteBool(w, "exportFormatAAF", context.exportFormatAAF);
    JsonWriteBool(w, "exportFormatWAV", context.exportFormatWAV);
    JsonWriteBool(w, "exportWavMixdown", context.exportWavMixdown);
    JsonWriteBool(w, "exportWavStems", context.exportWavStems);
    JsonWriteBool(w, "exportWavTracks", context.exportWavTracks);
    JsonWriteBool(w, "exportWavClips", context.exportWavClips);
    JsonWriteBool(w, "exportReverbStem", context.exportReverbStem);
    JsonWriteBool(w, "exportAAFSourceChannels", context.exportAAFSourceChannels);
    JsonWriteFloatExact(w, "workAreaIn", context.workAreaIn, -1.0f);
    JsonWriteFloatExact(w, "workAreaOut", context.workAreaOut, -1.0f);

    JsonWriteKey(w, "scenes");
    JsonBeginArray(w);
    for (const Scene& scene : context.scenes) {
        JsonBeginObject(w);
        JsonWriteStringValue(w, "name", scene.name.view());
        JsonWriteFloatExact(w, "inTime", scene.inTime);
        JsonWriteFloatExact(w, "outTime", scene.outTime);
        JsonWriteStringValue(w, "keywords", scene.keywords.view());
        JsonEndObject(w);
    }
    JsonEndArray(w);

    const ReverbSettings& reverb = context.reverb;
    JsonWriteKey(w, "reverb");
    JsonBeginObject(w);
    JsonWriteBool(w, "enabled", reverb.enabled);
    JsonWriteFloatLossless(w, "size", reverb.size, 0.5f);
    JsonWriteFloatLossless(w, "decay", reverb.decay, 0.5f);
    JsonWriteFloatLossless(w, "damping", reverb.damping, 0.3f);
    JsonWriteFloatLossless(w, "preDelay", reverb.preDelay, 0.015f);
    JsonWriteFloatLossless(w, "diffusion", reverb.diffusion, 0.7f);
    JsonWriteFloatLossless(w, "modulation", reverb.modulation, 0.5f);
    JsonWriteKey(w, "groupSends");
    JsonBeginArray(w);
    for (const float send : reverb.sends) {
        JsonWriteFloatElementLossless(w, send, 0.2f);
    }
    JsonEndArray(w);
    JsonEndObject(w);

    if (context.trace != nullptr && context.trace->valid != 0 && !context.trace->frames.empty()) {
        WriteOptical(w, context, *context.trace);
    }

    w.out.append("\n}", 2);
    return std::move(w.out);
}

}  // namespace

// The text before the layers goes out first; the layers make up most of a large document, and their
// slices and the text after them are built on other threads meanwhile. Joined in order they are exactly
// the text one thread would write.
int BuildProjectFilePieces(const std::string& path, const ProjectSaveContext& context,
                           const CollectedPathMap& collected, const std::function<int(std::string_view)>& sink) {
    constexpr size_t kLayersPerSlice = 2048;
    const std::vector<LayerResult>& results = context.project->results;
    const size_t count = results.size();
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t slices = std::min<size_t>({count / kLayersPerSlice, threads, 8});

    constexpr int32_t kLayerDepth = 2;  // where HeadText leaves the writer: inside the "results" array
    std::string text;
    int status = 0;
    if (slices < 2) {
        JsonWriter head;
        text = HeadText(path, context, collected, head);
        status = sink(text);
        std::string().swap(text);
        if (status == 0) {
            text = LayerSliceText(results, 0, count, kLayerDepth, collected);
            status = sink(text);
            std::string().swap(text);
        }
        if (status == 0) {
            text = TailText(context);
            status = sink(text);
        }
        return status;
    }

    // parts[0 .. slices-1] are the slices, parts[slices] the end. Each has a thread, started before the
    // head is built, unless none was to be had: then this thread builds it when its turn comes.
    std::vector<std::string> parts(slices + 1);
    std::vector<std::thread> workers(slices + 1);
    auto build = [&parts, &results, &collected, &context, slices, count](size_t s) {
        if (s == slices) {
            parts[s] = TailText(context);
        } else {
            parts[s] =
                LayerSliceText(results, count * s / slices, count * (s + 1) / slices, kLayerDepth, collected);
        }
    };
    for (size_t s = 0; s <= slices; ++s) {
        try {
            workers[s] = std::thread(build, s);
        } catch (const std::system_error&) {
            // no thread to be had: built below in turn
        }
    }
    {
        JsonWriter head;
        text = HeadText(path, context, collected, head);
        status = sink(text);
        std::string().swap(text);
    }
    for (size_t s = 0; s <= slices; ++s) {
        if (workers[s].joinable()) {
            workers[s].join();
        } else if (status == 0) {
            build(s);
        }
        if (status == 0) {
            status = sink(parts[s]);
        }
        std::string().swap(parts[s]);
    }
    return status;
}

std::string BuildProjectFileText(const std::string& path, const ProjectSaveContext& context,
                                 const CollectedPathMap& collected) {
    std::vector<std::string> pieces;
    size_t bytes = 0;
    BuildProjectFilePieces(path, context, collected, [&pieces, &bytes](std::string_view piece) {
        pieces.emplace_back(piece);
        bytes += piece.size();
        return 0;
    });
    std::string text;
    text.reserve(bytes);
    for (const std::string& piece : pieces) {
        text.append(piece);
    }
    return text;
}

void ReportRemovedTempFiles(int removed, const std::string& path) {
    if (removed > 0) {
        std::printf("[Project] Removed %d unfinished temporary file%s of %s left by a save that was cut short\n",
                    removed, removed == 1 ? "" : "s", PrintablePath(path).c_str());
        std::fflush(stdout);
    }
}

bool WriteProjectFile(const std::string& path, const ProjectSaveContext& context, ProjectSaveReport* report,
                      int folderFd) {
    ProjectSaveReport local;
    ProjectSaveReport& out = report != nullptr ? *report : local;
    out = ProjectSaveReport{};
    if (context.project == nullptr || path.empty()) {
        out.error = "Nothing to save";
        return false;
    }
    const std::string folder = ParentFolder(path);
    // Where the file operations go: the path itself, or the file's name in the open folder. The text is
    // made for `path` either way.
    std::string target = path;
    if (folderFd < 0) {
        std::error_code ignored;
        fs::create_directories(folder, ignored);  // a failure shows up when the file is written
    } else {
        target = OpenFolderPath(folderFd) + "/" + fs::path(path).filename().string();
    }
    ReportRemovedTempFiles(RemoveAbandonedTempFiles(target), path);

    CollectedPathMap collected;
    out.audio = CollectProjectAudio(collected, *context.project, folder, context.videoPath, folderFd, context.stop);
    const auto stopped = [&context] { return context.stop && context.stop(); };
    if (stopped()) {
        out.error = "stopped";
        return false;
    }

    // The text goes to the temporary file piece by piece as it is built: the whole document is never held
    // at once, and the first pieces are written while the later ones are still being made.
    AtomicWriteStage stage = AtomicWriteStage::None;
    std::string reason;
    const bool placed = WriteFileAtomicWith(
        target,
        [&path, &context, &collected, &stopped](int fd) {
            return BuildProjectFilePieces(path, context, collected, [fd, &stopped](std::string_view piece) {
                return stopped() ? ECANCELED : WriteAllToFile(fd, piece);
            });
        },
        &reason, &stage);
    if (!placed && stopped()) {
        // Given up on purpose: the temporary file is gone and nothing is said.
        out.error = "stopped";
        return false;
    }
    switch (stage) {
        case AtomicWriteStage::None:
        case AtomicWriteStage::FolderSync:  // in place; warned about below
        case AtomicWriteStage::Open:        // nothing was created: the caller shows the reason
            break;
        case AtomicWriteStage::Write:
        case AtomicWriteStage::Sync:
            std::printf("[Project] Save failed: %s\n", reason.c_str());
            break;
        case AtomicWriteStage::Rename:
            std::printf("[Project] Rename failed: %s\n", reason.c_str());
            break;
    }
    if (!placed) {
        out.error = std::move(reason);
        return false;
    }
    std::printf("[Project] Saved %s \xE2\x80\x94 %d audio files collected\n", path.c_str(), out.audio.collected);
    if (stage == AtomicWriteStage::FolderSync) {
        // The new file is in place; only its survival of a crash right now is in doubt.
        std::printf("[Project] Warning: %s after saving %s\n", reason.c_str(), path.c_str());
    }
    return true;
}
