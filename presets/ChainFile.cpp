#include "presets/ChainFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/Project.h"
#include "presets/PresetJson.h"

namespace {

bool ValidIndex(const std::vector<Event>& events, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(events.size());
}

void WriteChainEvent(JsonWriter& w, const Event& event, float earliest) {
    JsonBeginObject(w);
    JsonWriteFloat(w, "relTime", event.time - earliest);
    JsonWriteFloat(w, "syncOffset", event.syncOffset);
    JsonWriteStringValue(w, "keywords", event.keywords.view());
    JsonWriteInt(w, "shape", event.shape);
    JsonWriteInt(w, "intensityMode", event.intensityMode);
    JsonWriteFloat(w, "duration", event.duration);
    JsonWriteFloat(w, "spread", event.spread);
    JsonWriteFloat(w, "weightCenter", event.weightCenter);
    JsonWriteFloat(w, "intensityScale", event.intensityScale);
    JsonWriteFloat(w, "weightOffset", event.weightOffset);
    JsonWriteFloat(w, "alloyMorph", event.alloyMorph);
    if (event.pitchVariation > 0.001f) JsonWriteFloat(w, "pitchVariation", event.pitchVariation);
    JsonWriteFloat(w, "reverbSend", event.reverbSend, -1.0f);
    JsonWriteFloat(w, "gain", event.gain, 1.0f);
    JsonWriteInt(w, "fillLayers", event.fillLayers);
    JsonWriteInt(w, "groupOverride", event.groupOverride);
    JsonWriteBool(w, "stereo", event.stereo);
    JsonWriteBool(w, "hero", event.hero);
    JsonWriteBool(w, "alloy", event.alloy);
    if (event.shape == kKindClip && !event.pinnedFile.empty()) {
        JsonWriteStringValue(w, "pinnedFile", event.pinnedFile.view());
        if (!event.pinnedFileId.empty()) JsonWriteStringValue(w, "pinnedFileId", event.pinnedFileId);
        JsonWriteFloat(w, "clipSourceOffset", event.clipSourceOffset);
        JsonWriteFloat(w, "clipSourceDuration", event.clipSourceDuration);
        JsonWriteFloat(w, "clipFadeIn", event.clipFadeIn);
        JsonWriteFloat(w, "clipFadeOut", event.clipFadeOut);
        if (std::fabs(event.clipPitchRate - 1.0f) > 0.001f) JsonWriteFloat(w, "clipPitchRate", event.clipPitchRate, 1.0f);
        if (event.clipReverse) JsonWriteBool(w, "clipReverse", true);
    }
    if (event.shape == kKindBed && !event.pinnedFiles.empty()) {
        WriteStringLines(w, "pinnedFiles", event.pinnedFiles);
        WriteStringLines(w, "pinnedFileIds", event.pinnedFileIds);
        WritePinnedIdentityArrays(w, event.pinnedFileIds);
        WriteBedLists(w, event.bedLayerLoop, event.bedLayerWeight);
    }
    if (!event.libFilter.empty()) JsonWriteStringValue(w, "libFilter", event.libFilter.view());
    JsonWriteCurve256(w, "weight", event.weight.data());
    JsonWriteCurve256(w, "intensity", event.intensity.data());
    JsonEndObject(w);
}

ChainStep ReadChainStep(const JsonValue& object) {
    ChainStep step;
    EventPreset& preset = step.preset;
    step.relTime = MemberFloat(object, "relTime", 0.0f);
    step.syncOffset = MemberFloat(object, "syncOffset", 0.0f);
    preset.keywords.Set(MemberText(object, "keywords"));
    preset.shape = MemberInt(object, "shape", 1, 0, 6);
    preset.intensityMode = MemberInt(object, "intensityMode", 0, 0, 2);
    preset.duration = MemberFloat(object, "duration", 2.0f);
    preset.spread = MemberFloat(object, "spread", 0.3f);
    preset.weightCenter = MemberFloat(object, "weightCenter", 0.5f);
    preset.intensityScale = MemberFloat(object, "intensityScale", 1.0f);
    preset.weightOffset = MemberFloat(object, "weightOffset", 0.0f);
    preset.alloyMorph = MemberFloat(object, "alloyMorph", 0.35f);
    preset.pitchVariation = std::clamp(MemberFloat(object, "pitchVariation", 0.0f), 0.0f, 1.0f);
    preset.reverbSend = MemberFloat(object, "reverbSend", -1.0f);
    preset.gain = MemberFloat(object, "gain", 1.0f);
    preset.fillLayers = MemberInt(object, "fillLayers", 0, 0, 24);
    preset.groupOverride = JsonGetInt(JsonObjectGet(object, "groupOverride"), -1);
    preset.stereo = JsonGetBool(JsonObjectGet(object, "stereo"), false) ? 1 : 0;
    step.hero = JsonGetBool(JsonObjectGet(object, "hero"), false) ? 1 : 0;
    step.alloy = JsonGetBool(JsonObjectGet(object, "alloy"), false) ? 1 : 0;
    if (preset.shape == kKindBed) ReadPinnedLists(object, preset, false);
    if (preset.shape == kKindClip) {
        if (!preset.pinnedFile.SetWhole(MemberText(object, "pinnedFile"))) {
            std::fprintf(stderr, "[Presets] a Clip file path longer than %zu bytes was left out\n",
                         preset.pinnedFile.maxLength());
        }
        preset.pinnedFileId = std::string(MemberText(object, "pinnedFileId"));
        if (preset.pinnedFileId.empty() && !preset.pinnedFile.empty()) {
            preset.pinnedFileId = IdentifyFile(GetFileIdentityCache(), std::string(preset.pinnedFile.view())).id;
        }
        preset.clipSourceOffset = MemberFloat(object, "clipSourceOffset", 0.0f);
        preset.clipSourceDuration = MemberFloat(object, "clipSourceDuration", 0.0f);
        preset.clipFadeIn = MemberFloat(object, "clipFadeIn", -1.0f);
        preset.clipFadeOut = MemberFloat(object, "clipFadeOut", -1.0f);
        preset.clipPitchRate = MemberFloat(object, "clipPitchRate", 1.0f);
        preset.clipReverse = JsonGetBool(JsonObjectGet(object, "clipReverse"), false) ? 1 : 0;
    }
    if (!preset.libFilter.SetWhole(MemberText(object, "libFilter"))) {
        std::fprintf(stderr, "[Presets] a library filter longer than %zu bytes was left out\n",
                     preset.libFilter.maxLength());
    }
    ReadCurve256(JsonObjectGet(object, "weight"), preset.weight);
    ReadCurve256(JsonObjectGet(object, "intensity"), preset.intensity);
    return step;
}

PresetSaveResult Refuse(PresetSaveResult result, std::string message) {
    result.saved = false;
    result.message = std::move(message);
    GetAppState().ShowToast(result.message, 5.0f, ToastKind::Error);
    return result;
}

}  // namespace

std::string ChainFileText(const char* name, const std::vector<Event>& events, const std::vector<int32_t>& indices) {
    float earliest = std::numeric_limits<float>::infinity();
    for (const int32_t index : indices) {
        if (ValidIndex(events, index)) earliest = std::min(earliest, events[static_cast<size_t>(index)].time);
    }
    JsonWriter w;
    BeginPresetFile(w, "QuorvaneChain");
    JsonWriteStringValue(w, "name", name != nullptr ? std::string_view(name) : std::string_view());
    JsonWriteKey(w, "events");
    w.out += '[';
    ++w.depth;
    w.needComma = false;
    for (const int32_t index : indices) {
        if (ValidIndex(events, index)) WriteChainEvent(w, events[static_cast<size_t>(index)], earliest);
    }
    JsonEndArray(w);
    w.out.append("\n}");
    return std::move(w.out);
}

std::string ChainFilePath(const char* name) {
    const std::string folder = ChainsFolderPath();
    if (folder.empty()) return std::string();
    return folder + "/" + ChainFileStem(name) + ".qvchain";
}

PresetSaveResult SaveChain(const char* name, const std::vector<Event>& events, const std::vector<int32_t>& indices) {
    PresetSaveResult result;
    const std::string folder = ChainsFolderPath();
    const bool any = std::any_of(indices.begin(), indices.end(), [&](int32_t i) { return ValidIndex(events, i); });
    if (folder.empty() || !any) return result;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Refuse(result, "Couldn't save the chain: " + error.message());
    result.path = ChainFilePath(name);
    const std::string_view wanted = name != nullptr ? std::string_view(name) : std::string_view();
    std::string text;
    if (ReadWholeFile(result.path, text)) {
        const std::string existing(MemberText(JsonParseDocument(text), "name"));
        if (existing != wanted) {
            return Refuse(result,
                          "A chain named \"" + existing + "\" already uses that file name \xE2\x80\x94 choose another name");
        }
    }
    std::string reason;
    if (!WriteFileAtomic(result.path, ChainFileText(name, events, indices), &reason)) {
        return Refuse(result, "Couldn't save the chain: " + reason);
    }
    result.saved = true;
    return result;
}

ChainPreset ParseChainText(std::string_view text, const std::string& path, std::string* refusal) {
    ChainPreset chain;
    chain.path = path;
    std::string refused;
    const JsonValue root = ParsePresetDocument(text, "chain", path, refused);
    if (refusal != nullptr) *refusal = refused;
    if (!refused.empty()) return chain;
    CheckPresetVersion(root, "Chain", path);
    chain.name.Set(MemberText(root, "name"));
    const JsonValue& events = JsonObjectGet(root, "events");
    if (events.type() != JsonValue::Array) return chain;
    chain.steps.reserve(events.elements().size());
    for (const JsonValue& element : events.elements()) chain.steps.push_back(ReadChainStep(element));
    return chain;
}

ChainPreset LoadChain(const std::string& path, std::string* refusal) {
    if (refusal != nullptr) refusal->clear();
    std::string text;
    if (!ReadWholeFile(path, text)) {
        ChainPreset chain;
        chain.path = path;
        return chain;
    }
    return ParseChainText(text, path, refusal);
}
