#include "presets/PresetJson.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/ProjectFile.h"
#include "model/TextHelpers.h"
#include "presets/PresetRecords.h"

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

void WritePinnedIdentityArrays(JsonWriter& w, const std::vector<std::string>& ids) {
    FileIdentityCache& cache = GetFileIdentityCache();
    std::vector<std::string> hashes;
    std::vector<std::string> sizes;
    hashes.reserve(ids.size());
    sizes.reserve(ids.size());
    for (const std::string& id : ids) {
        FileRef ref;
        if (!LookupFileRef(cache, id, &ref)) ref = FileRef{};
        char hash[17];
        std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(ref.contentHash));
        hashes.emplace_back(hash);
        sizes.push_back(std::to_string(ref.sizeBytes));
    }
    WriteStringLines(w, "pinnedFileHashes", hashes);
    WriteStringLines(w, "pinnedFileSizes", sizes);
}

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

bool ReadWholeFile(const std::string& path, std::string& text) {
    if (!FileIsReadable(path)) return false;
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
    if (root.type() != JsonValue::Object || status.Whole()) return root;
    refusal = PrintablePath(path);
    if (status.rootUnclosed) {
        refusal.append(" is incomplete: it ends before the ").append(what).append(" does");
    } else {
        refusal.append(" is damaged: something follows the end of the ").append(what);
    }
    std::fprintf(stderr, "[Presets] %s\n", refusal.c_str());
    return JsonValue();
}

void CheckPresetVersion(const JsonValue& root, const char* what, const std::string& path) {
    int32_t version = 0;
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

std::string_view MemberText(const JsonValue& object, std::string_view key) {
    return JsonObjectGet(object, key).text();
}

float MemberFloat(const JsonValue& object, std::string_view key, float fallback) {
    return JsonGetFloat(JsonObjectGet(object, key), fallback);
}

int32_t MemberInt(const JsonValue& object, std::string_view key, int32_t fallback, int32_t low, int32_t high) {
    return std::clamp(JsonGetInt(JsonObjectGet(object, key), fallback), low, high);
}

bool MemberIsNumber(const JsonValue& object, std::string_view key) {
    return JsonObjectGet(object, key).type() == JsonValue::Number;
}

uint64_t ParseHexPrefix(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    (void)end;
    return error == std::errc() ? value : 0;
}

uint64_t ParseDecimalWhole(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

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
    const size_t loopCount = std::min(count, static_cast<size_t>(JsonArraySize(loops)));
    for (size_t i = 0; i < loopCount; ++i) {
        const JsonValue& element = JsonArrayAt(loops, static_cast<int64_t>(i));
        preset.bedLayerLoop.push_back(element.type() == JsonValue::Number && element.number() != 0.0 ? 1 : 0);
    }
    const JsonValue& weights = JsonObjectGet(object, "bedLayerWeight");
    const size_t weightCount = std::min(count, static_cast<size_t>(JsonArraySize(weights)));
    for (size_t i = 0; i < weightCount; ++i) {
        const JsonValue& element = JsonArrayAt(weights, static_cast<int64_t>(i));
        const float value = JsonGetFloat(element, -1.0f);
        // 0.5 is the value the project file reads as unset too: both readers must agree.
        preset.bedLayerWeight.push_back(element.type() != JsonValue::Number || value < 0.0f || value == 0.5f
                                            ? -1.0f
                                            : std::min(value, 1.0f));
    }
}
