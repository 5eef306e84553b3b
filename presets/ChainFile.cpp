/*
 * Turns a selection of timeline events into the text of a chain file and reads such text back into
 * steps. Saving runs from SaveChain, which checks the folder and the indices, through
 * SavePresetFile to ChainFileText, and from there to WriteChainEvent for each listed event.
 * Loading hands ParseChainText to LoadPresetFile, and ReadChainStep rebuilds one step per array
 * element. WriteChainEvent and ReadChainStep mirror each other, so a member added to one needs its
 * counterpart in the other.
 */
#include "presets/ChainFile.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/Project.h"
#include "presets/PresetJson.h"

namespace {

// Indices come from the caller's list and may be stale. The negative test matters because callers
// cast the index to size_t straight afterwards.
bool ValidIndex(const std::vector<Event>& events, int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(events.size());
}

// One event as a chain step object. The event goes through the recipe record first, so that a step and a
// recipe write their shared members by one code; the step adds its gain, hero and Alloy flags.
void WriteChainEvent(JsonWriter& w, const Event& event, float earliest) {
    EventPreset preset = MakePresetFromEvent(event);
    preset.gain = event.gain;
    JsonBeginObject(w);
    // Times are kept as distances from the earliest listed event: events at 12.5 and 14.0 are
    // written as 0 and 1.5.
    JsonWriteFloat(w, "relTime", event.time - earliest);
    JsonWriteFloat(w, "syncOffset", event.syncOffset);
    WritePresetSettings(w, preset, PresetFile::Chain);
    JsonWriteBool(w, "hero", event.hero);
    JsonWriteBool(w, "alloy", event.alloy);
    if (preset.shape == kKindClip && !preset.pinnedFile.empty()) WriteClipMembers(w, preset, PresetFile::Chain);
    if (preset.shape == kKindBed && !preset.pinnedFiles.empty()) {
        WriteStringLines(w, "pinnedFiles", preset.pinnedFiles);
        WriteStringLines(w, "pinnedFileIds", preset.pinnedFileIds);
        WritePinnedIdentityArrays(w, preset.pinnedFileIds);
        WriteBedLists(w, preset.bedLayerLoop, preset.bedLayerWeight);
    }
    if (!preset.libFilter.empty()) JsonWriteStringValue(w, "libFilter", preset.libFilter.view());
    WritePresetCurves(w, preset);
    JsonEndObject(w);
}

ChainStep ReadChainStep(const JsonValue& object) {
    ChainStep step;
    EventPreset& preset = step.preset;
    step.relTime = MemberFloat(object, "relTime", 0.0f);
    step.syncOffset = MemberFloat(object, "syncOffset", 0.0f);
    // Comes before the two shape tests below, which pick the pinned members to read by the shape
    // now in the preset.
    ReadPresetSettings(object, preset);
    step.hero = JsonGetBool(JsonObjectGet(object, "hero"), false) ? 1 : 0;
    step.alloy = JsonGetBool(JsonObjectGet(object, "alloy"), false) ? 1 : 0;
    if (preset.shape == kKindBed) ReadPinnedLists(object, preset, false);
    if (preset.shape == kKindClip) ReadClipMembers(object, preset, PresetFile::Chain);
    ReadLibFilterAndCurves(object, preset);
    return step;
}

}  // namespace

std::string ChainFileText(const char* name, const std::vector<Event>& events, const std::vector<int32_t>& indices) {
    // Infinity lets the first valid index set the minimum. It would survive only if no index were
    // valid, and then no event is written that could use it.
    float earliest = std::numeric_limits<float>::infinity();
    for (const int32_t index : indices) {
        if (ValidIndex(events, index)) earliest = std::min(earliest, events[static_cast<size_t>(index)].time);
    }
    JsonWriter w;
    BeginPresetFile(w, "QuorvaneChain");
    JsonWriteStringValue(w, "name", name != nullptr ? std::string_view(name) : std::string_view());
    JsonWriteKey(w, "events");
    // The array is opened by hand: the depth goes up for its elements, and the cleared comma flag
    // keeps a comma from preceding the first one.
    w.out += '[';
    ++w.depth;
    w.needComma = false;
    // List order is kept, not time order, and an index listed twice is written twice.
    for (const int32_t index : indices) {
        if (ValidIndex(events, index)) WriteChainEvent(w, events[static_cast<size_t>(index)], earliest);
    }
    JsonEndArray(w);
    w.out.append("\n}");
    // A member of a local is not moved implicitly on return, so the move avoids copying the text.
    return std::move(w.out);
}

std::string ChainFilePath(const char* name) {
    const std::string folder = ChainsFolderPath();
    // Without this test an empty folder would give a path at the root of the file system.
    if (folder.empty()) return std::string();
    return folder + "/" + ChainFileStem(name) + ".qvchain";
}

PresetSaveResult SaveChain(const char* name, const std::vector<Event>& events, const std::vector<int32_t>& indices) {
    const std::string folder = ChainsFolderPath();
    // One valid index is enough; the others are skipped when the text is built.
    const bool any = std::any_of(indices.begin(), indices.end(), [&](int32_t i) { return ValidIndex(events, i); });
    if (folder.empty() || !any) return PresetSaveResult();
    const std::string_view wanted = name != nullptr ? std::string_view(name) : std::string_view();
    return SavePresetFile(PresetFile::Chain, folder, ChainFilePath(name), wanted,
                          [&] { return ChainFileText(name, events, indices); });
}

ChainPreset ParseChainText(std::string_view text, const std::string& path, std::string* refusal) {
    ChainPreset chain;
    JsonValue root;
    if (!ParsePresetHead(text, PresetFile::Chain, path, refusal, chain, root)) return chain;
    const JsonValue& events = JsonObjectGet(root, "events");
    // The chain returned here has no steps but keeps what the head gave it.
    if (events.type() != JsonValue::Array) return chain;
    chain.steps.reserve(events.elements().size());
    for (const JsonValue& element : events.elements()) chain.steps.push_back(ReadChainStep(element));
    return chain;
}

ChainPreset LoadChain(const std::string& path, std::string* refusal) {
    return LoadPresetFile(path, refusal, &ParseChainText);
}
