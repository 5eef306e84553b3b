/*
 * Writes and reads the JSON members that recipe and chain files have in common, and saves such a
 * file without replacing another preset's. On the way out, BeginPresetFile opens the root object
 * and the Write functions append members to the same JsonWriter, so the caller's call order is the
 * order in the file. On the way in, the text is parsed and refused if damaged, its version is
 * checked, and the Read functions then fill an EventPreset, with defaults for members that are
 * absent. Writers leave out some values that equal those defaults, so a default changed on one
 * side must be changed on the other. The pinned-file functions also share the file-identity cache:
 * saving looks hashes and sizes up in it, loading registers them there.
 */
#include "presets/PresetJson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "app/AppState.h"
#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/ProjectFile.h"
#include "model/TextHelpers.h"
#include "presets/PresetRecords.h"
#include "presets/RecipeFile.h"

namespace {

// The "name" member of an existing file, or nothing when there is no file to read.
// The name of the preset that the file at `path` holds; empty when it holds none (no file, one that
// cannot be read, text without a "name" string, or an empty name).
std::string ExistingPresetName(const std::string& path) {
    // The name is copied into a string within the return statement, because the parsed document it
    // is read from is a temporary that ends with that statement.
    std::string text;
    if (!ReadWholeFile(path, text)) return {};
    return std::string(MemberText(JsonParseDocument(text), "name"));
}

// Takes the result by value, so a path already set in it goes back to the caller with the refusal.
// The toast reads result.message, since the message parameter has been moved from by then.
PresetSaveResult Refuse(PresetSaveResult result, std::string message) {
    result.saved = false;
    result.message = std::move(message);
    GetAppState().ShowToast(result.message, 5.0f, ToastKind::Error);
    return result;
}

}  // namespace

const char* PresetWord(PresetFile file) { return file == PresetFile::Recipe ? "recipe" : "chain"; }

// Sets the writer's state by hand to match the brace just written: one level deep, and no comma
// due before the first member. The object is left open, so the caller adds its own members and
// closes it.
void BeginPresetFile(JsonWriter& w, std::string_view format) {
    w.out += '{';
    w.depth = 1;
    w.needComma = false;
    JsonWriteStringValue(w, "format", format);
    JsonWriteInt(w, "formatVersion", kPresetFormatVersion);
    JsonWriteStringValue(w, "createdBy", ProjectSavedByText());
}

void WriteStringLines(JsonWriter& w, std::string_view key, const std::vector<std::string>& values) {
    JsonWriteKey(w, key);
    JsonBeginArray(w);
    for (const std::string& value : values) JsonWriteStringElement(w, value);
    JsonEndArray(w);
}

// Writes one hash and one size for each id, in the order of the ids, because ReadPinnedLists pairs
// them by index. An unknown id therefore still gets an entry; dropping it would shift the later
// ones onto the wrong files.
void WritePinnedIdentityArrays(JsonWriter& w, const std::vector<std::string>& ids) {
    FileIdentityCache& cache = GetFileIdentityCache();
    std::vector<std::string> hashes;
    std::vector<std::string> sizes;
    hashes.reserve(ids.size());
    sizes.reserve(ids.size());
    for (const std::string& id : ids) {
        FileRef ref;
        // A failed lookup resets the whole record, so nothing it may have left there reaches the
        // file.
        if (!LookupFileRef(cache, id, &ref)) ref = FileRef{};
        // Sixteen hexadecimal digits and the terminating zero. Hash and size are written as
        // strings, which keeps all 64 bits where a number read as a double could not.
        char hash[17];
        std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(ref.contentHash));
        hashes.emplace_back(hash);
        sizes.push_back(std::to_string(ref.sizeBytes));
    }
    WriteStringLines(w, "pinnedFileHashes", hashes);
    WriteStringLines(w, "pinnedFileSizes", sizes);
}

// An empty list writes no key, and ReadPinnedLists then adds nothing to its list, so empty stays
// empty over a save and a load. Loop flags are brought to 1 or 0 whatever non-zero value they
// hold.
void WriteBedLists(JsonWriter& w, const std::vector<uint8_t>& loops, const std::vector<float>& weights) {
    if (!loops.empty()) {
        JsonWriteKey(w, "bedLayerLoop");
        JsonBeginArray(w);
        for (const uint8_t loop : loops) JsonWriteFloatElement(w, loop != 0 ? 1.0f : 0.0f);
        JsonEndArray(w);
    }
    if (!weights.empty()) {
        JsonWriteKey(w, "bedLayerWeight");
        JsonBeginArray(w);
        for (const float weight : weights) JsonWriteFloatElement(w, weight);
        JsonEndArray(w);
    }
}

void WritePresetSettings(JsonWriter& w, const EventPreset& preset, PresetFile file) {
    JsonWriteStringValue(w, "keywords", preset.keywords.view());
    JsonWriteInt(w, "shape", preset.shape);
    JsonWriteInt(w, "intensityMode", preset.intensityMode);
    JsonWriteFloat(w, "duration", preset.duration);
    if (file == PresetFile::Recipe) JsonWriteFloat(w, "syncOffset", preset.syncOffset);
    JsonWriteFloat(w, "spread", preset.spread);
    JsonWriteFloat(w, "weightCenter", preset.weightCenter);
    JsonWriteFloat(w, "intensityScale", preset.intensityScale);
    JsonWriteFloat(w, "weightOffset", preset.weightOffset);
    JsonWriteFloat(w, "alloyMorph", preset.alloyMorph);
    // A value of 0.001 or less is dropped, and ReadPresetSettings gives 0 for the missing key:
    // 0.0005 comes back as 0.
    if (preset.pitchVariation > 0.001f) JsonWriteFloat(w, "pitchVariation", preset.pitchVariation);
    JsonWriteFloat(w, "reverbSend", preset.reverbSend, -1.0f);
    // A recipe gets no gain here, so reading it back through ReadPresetSettings gives the default
    // of 1.
    if (file == PresetFile::Chain) JsonWriteFloat(w, "gain", preset.gain, 1.0f);
    JsonWriteInt(w, "fillLayers", preset.fillLayers);
    JsonWriteInt(w, "groupOverride", preset.groupOverride);
    JsonWriteBool(w, "stereo", preset.stereo != 0);
}

void WriteClipMembers(JsonWriter& w, const EventPreset& preset, PresetFile file) {
    JsonWriteStringValue(w, "pinnedFile", preset.pinnedFile.view());
    if (!preset.pinnedFileId.empty()) JsonWriteStringValue(w, "pinnedFileId", preset.pinnedFileId);
    JsonWriteFloat(w, "clipSourceOffset", preset.clipSourceOffset);
    JsonWriteFloat(w, "clipSourceDuration", preset.clipSourceDuration);
    JsonWriteFloat(w, "clipFadeIn", preset.clipFadeIn);
    JsonWriteFloat(w, "clipFadeOut", preset.clipFadeOut);
    // The members left out from here on rely on the defaults in ReadClipMembers: a rate of 1.0005
    // is not written and loads as 1, a missing clipReverse loads as false, and a recipe's missing
    // clipWeight loads as -1, the unset value.
    if (std::fabs(preset.clipPitchRate - 1.0f) > 0.001f) JsonWriteFloat(w, "clipPitchRate", preset.clipPitchRate, 1.0f);
    if (preset.clipReverse != 0) JsonWriteBool(w, "clipReverse", true);
    if (file == PresetFile::Recipe && preset.clipWeight >= 0.0f) JsonWriteFloat(w, "clipWeight", preset.clipWeight);
}

void WritePresetCurves(JsonWriter& w, const EventPreset& preset) {
    JsonWriteCurve256(w, "weight", preset.weight.data());
    JsonWriteCurve256(w, "intensity", preset.intensity.data());
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    if (!FileIsReadable(path)) return false;
    // Binary mode keeps the bytes as they are in the file, without line-end translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

JsonValue ParsePresetDocument(std::string_view text, const char* what, const std::string& path,
                              std::string& refusal) {
    refusal.clear();
    JsonDocumentStatus status;
    JsonValue root = JsonParseDocument(text, &status);
    // Only an object can be refused. A root of another type is returned as it is, even from broken
    // text, with the refusal left empty.
    if (root.type() != JsonValue::Object || status.Whole()) return root;
    refusal = JsonDamageText(status, PrintablePath(path), what);
    std::fprintf(stderr, "[Presets] %s\n", refusal.c_str());
    // A null value instead of the partly read root, so that no caller can build half a preset from
    // it.
    return JsonValue();
}

void CheckPresetVersion(const JsonValue& root, const char* what, const std::string& path) {
    int32_t version = 0;
    // The type is tested rather than the value, so a formatVersion that is a string still lets the
    // older key be used. A file with neither counts as version 0 and passes silently. The check
    // only warns; loading goes on.
    if (MemberIsNumber(root, "formatVersion")) {
        version = JsonGetInt(JsonObjectGet(root, "formatVersion"), 0);
    } else if (MemberIsNumber(root, "version")) {
        version = JsonGetInt(JsonObjectGet(root, "version"), 0);
    }
    if (version > kPresetFormatVersion) {
        std::fprintf(stderr,
                     "%s '%s' was saved by a newer version (format %d, this build supports %d). Loading what we "
                     "can.\n",
                     what, path.c_str(), version, kPresetFormatVersion);
    }
}

// The steps run from cheap refusals to the write: folder, name check, then the text, which is
// built only once nothing stands against the save. The path is put in the result after the folder
// step, so a folder failure returns without it, while a name or write failure carries it.
PresetSaveResult SavePresetFile(PresetFile file, const std::string& folder, std::string path, std::string_view name,
                                const std::function<std::string()>& text) {
    PresetSaveResult result;
    const std::string word = PresetWord(file);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The error code is tested, not the return value, because create_directories also returns
    // false when the folder already exists.
    if (error) return Refuse(result, "Couldn't save the " + word + ": " + error.message());
    result.path = std::move(path);
    // Only another preset's name protects a file: one that names no preset is replaced.
    const std::string existing = ExistingPresetName(result.path);
    // Names are compared byte for byte: saving "hit" onto a file that holds "Hit" is refused,
    // while saving "Hit" again replaces it.
    if (!existing.empty() && existing != name) {
        return Refuse(result,
                      "A " + word + " named \"" + existing + "\" already uses that file name \xE2\x80\x94 choose another name");
    }
    std::string reason;
    if (!WriteFileAtomic(result.path, text(), &reason)) return Refuse(result, "Couldn't save the " + word + ": " + reason);
    result.saved = true;
    return result;
}

bool ParsePresetRoot(std::string_view text, PresetFile file, const std::string& path, std::string* refusal,
                     JsonValue& root) {
    // The reason is kept in a local string because the caller may pass no refusal pointer, yet the
    // decision below depends on it. The version is looked at only after that, since a refused text
    // leaves a null root.
    std::string refused;
    root = ParsePresetDocument(text, PresetWord(file), path, refused);
    if (refusal != nullptr) *refusal = refused;
    if (!refused.empty()) return false;
    CheckPresetVersion(root, file == PresetFile::Recipe ? "Recipe" : "Chain", path);
    return true;
}

// The result is a view and owns nothing; a caller that keeps the text has to copy it, as
// ReadClipMembers does with the id.
std::string_view MemberText(const JsonValue& object, std::string_view key) {
    return JsonObjectGet(object, key).text();
}

float MemberFloat(const JsonValue& object, std::string_view key, float fallback) {
    return JsonGetFloat(JsonObjectGet(object, key), fallback);
}

// The clamp comes after the fallback, so the fallback must lie within the range too. With shape's
// range of 0 to 6, a stored 9 reads as 6 and -3 as 0.
int32_t MemberInt(const JsonValue& object, std::string_view key, int32_t fallback, int32_t low, int32_t high) {
    return std::clamp(JsonGetInt(JsonObjectGet(object, key), fallback), low, high);
}

bool MemberIsNumber(const JsonValue& object, std::string_view key) {
    return JsonObjectGet(object, key).type() == JsonValue::Number;
}

// Reading stops at the first character that is not a hexadecimal digit: "1fzz" gives 31, and
// "0x1f" gives 0 because from_chars takes no prefix. A number too large for 64 bits gives 0 as
// well, not its low part.
uint64_t ParseHexPrefix(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    (void)end;
    return error == std::errc() ? value : 0;
}

// Stricter than ParseHexPrefix: "12a" gives 0, not 12, and so do a sign, a space and an empty
// text. The digit test alone is not enough, since 18446744073709551616 is all digits but one above
// the 64-bit limit; from_chars reports that and the result is 0.
uint64_t ParseDecimalWhole(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Assigns each of these settings whether or not its member exists, so values the preset held
// before do not survive. The integer settings are held to their ranges, apart from groupOverride,
// which is taken as stored and is -1 when missing.
void ReadPresetSettings(const JsonValue& object, EventPreset& preset) {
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
}

void ReadClipMembers(const JsonValue& object, EventPreset& preset, PresetFile file) {
    if (!preset.pinnedFile.SetWhole(MemberText(object, "pinnedFile"))) {
        std::fprintf(stderr, "[Presets] a Clip file path longer than %zu bytes was left out\n",
                     preset.pinnedFile.maxLength());
    }
    preset.pinnedFileId = std::string(MemberText(object, "pinnedFileId"));
    // A stored id is kept without looking at the file; only a path that has none costs a read of
    // its content.
    if (preset.pinnedFileId.empty() && !preset.pinnedFile.empty()) {
        preset.pinnedFileId = IdentifyFile(GetFileIdentityCache(), std::string(preset.pinnedFile.view())).id;
    }
    // Recipe files of older versions kept the Clip region under "place…" keys; chain files never did.
    const bool recipe = file == PresetFile::Recipe;
    // For a recipe the new key wins whenever it is a number, even 0. Otherwise the older key is
    // tried, and the fallback applies if that fails too: with only placeFadeIn at 0.2 the fade in
    // is 0.2, with neither it is -1.
    const auto number = [&object, recipe](const char* key, const char* legacy, float fallback) {
        if (!recipe || MemberIsNumber(object, key)) return MemberFloat(object, key, fallback);
        return MemberFloat(object, legacy, fallback);
    };
    preset.clipSourceOffset = number("clipSourceOffset", "placeSourceOffset", 0.0f);
    preset.clipSourceDuration = number("clipSourceDuration", "placeSourceDuration", 0.0f);
    preset.clipFadeIn = number("clipFadeIn", "placeFadeIn", -1.0f);
    preset.clipFadeOut = number("clipFadeOut", "placeFadeOut", -1.0f);
    preset.clipPitchRate = MemberFloat(object, "clipPitchRate", 1.0f);
    preset.clipReverse = JsonGetBool(JsonObjectGet(object, "clipReverse"), false) ? 1 : 0;
    // For a chain step, clipWeight is not touched and keeps what the preset held.
    if (recipe) preset.clipWeight = MemberFloat(object, "clipWeight", -1.0f);
}

void ReadLibFilterAndCurves(const JsonValue& object, EventPreset& preset) {
    // The filter is taken whole or not at all, because one cut at the limit would be a different
    // filter.
    if (!preset.libFilter.SetWhole(MemberText(object, "libFilter"))) {
        std::fprintf(stderr, "[Presets] a library filter longer than %zu bytes was left out\n",
                     preset.libFilter.maxLength());
    }
    ReadCurve256(JsonObjectGet(object, "weight"), preset.weight);
    ReadCurve256(JsonObjectGet(object, "intensity"), preset.intensity);
}

// Files, loop flags and weights are appended, so the preset must come in with those lists empty.
// Ids are settled before the registration loop, which needs them.
void ReadPinnedLists(const JsonValue& object, EventPreset& preset, bool identifyMissing) {
    for (const JsonValue& element : JsonObjectGet(object, "pinnedFiles").elements()) {
        if (element.type() == JsonValue::String && !element.text().empty()) preset.pinnedFiles.emplace_back(element.text());
    }
    const size_t count = preset.pinnedFiles.size();
    const JsonValue& ids = JsonObjectGet(object, "pinnedFileIds");
    preset.pinnedFileIds.assign(count, std::string());
    for (size_t i = 0; i < count; ++i) preset.pinnedFileIds[i] = std::string(JsonArrayAt(ids, static_cast<int64_t>(i)).text());

    FileIdentityCache& cache = GetFileIdentityCache();
    if (identifyMissing) {
        for (size_t i = 0; i < count; ++i) {
            if (!preset.pinnedFileIds[i].empty()) continue;
            uint64_t hash = 0;
            uint64_t size = 0;
            // A file that cannot be hashed keeps its empty id, stays in the list and is passed
            // over by the registration below.
            if (ComputeQuickFileHash(preset.pinnedFiles[i], &hash, &size)) {
                preset.pinnedFileIds[i] = IdentifyFileWithHash(cache, preset.pinnedFiles[i], hash, size).id;
            }
        }
    }
    const JsonValue& hashes = JsonObjectGet(object, "pinnedFileHashes");
    const JsonValue& sizes = JsonObjectGet(object, "pinnedFileSizes");
    for (size_t i = 0; i < count; ++i) {
        if (preset.pinnedFileIds[i].empty()) continue;
        FileRef ref;
        ref.id = preset.pinnedFileIds[i];
        ref.path = preset.pinnedFiles[i];
        ref.contentHash = ParseHexPrefix(JsonArrayAt(hashes, static_cast<int64_t>(i)).text());
        ref.sizeBytes = ParseDecimalWhole(JsonArrayAt(sizes, static_cast<int64_t>(i)).text());
        RegisterFileRef(cache, ref);
    }

    const JsonValue& loops = JsonObjectGet(object, "bedLayerLoop");
    // Flags beyond the number of files are dropped, but a shorter list is not padded: with three
    // files, five flags give three and two flags give two. The weights below follow the same rule.
    const size_t loopCount = std::min(count, static_cast<size_t>(JsonArraySize(loops)));
    for (size_t i = 0; i < loopCount; ++i) {
        const JsonValue& element = JsonArrayAt(loops, static_cast<int64_t>(i));
        // Only a non-zero number sets the flag; an entry of another type reads as 0 but still
        // takes its place, so later flags stay with their layers.
        preset.bedLayerLoop.push_back(element.type() == JsonValue::Number && element.number() != 0.0 ? 1 : 0);
    }
    const JsonValue& weights = JsonObjectGet(object, "bedLayerWeight");
    const size_t weightCount = std::min(count, static_cast<size_t>(JsonArraySize(weights)));
    for (size_t i = 0; i < weightCount; ++i) {
        const JsonValue& element = JsonArrayAt(weights, static_cast<int64_t>(i));
        // An entry of 1.7 ends as 1, while -0.3 or a string ends as -1.
        const float value = JsonGetFloat(element, -1.0f);
        // 0.5 is the value the project file reads as unset too: both readers must agree.
        preset.bedLayerWeight.push_back(element.type() != JsonValue::Number || value < 0.0f || value == 0.5f
                                            ? -1.0f
                                            : std::min(value, 1.0f));
    }
}
