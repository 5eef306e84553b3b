#pragma once
// What the recipe and chain files share: the header members, the settings, Clip and curve members of a
// recipe and of a chain step, the pinned-file lists with the hash and size the file-identity cache keeps
// for each id, the tolerant reading of all these (identities registered with the cache), the version
// check, the reading of a whole file and the save through a temporary file with its refusals. The cache
// calls take its own mutex; the rest is for the UI thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Json.h"

struct JsonWriter;
struct EventPreset;
struct PresetSaveResult;

inline constexpr int32_t kPresetFormatVersion = 1;

// Which of the two files a member run or a message belongs to. A recipe holds one event's settings; a
// chain holds steps, each with the settings of one event.
enum class PresetFile { Recipe, Chain };

// "recipe" or "chain", as the messages name them.
const char* PresetWord(PresetFile file);

// "{" and the members "format", "formatVersion" and "createdBy" (the program's version text).
void BeginPresetFile(JsonWriter& w, std::string_view format);

// "pinnedFileHashes" and "pinnedFileSizes" for the ids, each from the cache ("%016llx" and decimal
// digits; an unknown id gives sixteen zeros and "0").
void WritePinnedIdentityArrays(JsonWriter& w, const std::vector<std::string>& ids);
// "key" and an array of strings, one per line.
void WriteStringLines(JsonWriter& w, std::string_view key, const std::vector<std::string>& values);
// "bedLayerLoop" and "bedLayerWeight" when their lists are not empty.
void WriteBedLists(JsonWriter& w, const std::vector<uint8_t>& loops, const std::vector<float>& weights);

// The settings members, "keywords" to "stereo" ("pitchVariation" only above 0.001). A recipe writes its
// "syncOffset" after "duration"; a chain step writes its "gain" after "reverbSend" (its sync offset comes
// before "keywords", from the step).
void WritePresetSettings(JsonWriter& w, const EventPreset& preset, PresetFile file);
// The Clip members, "pinnedFile" to "clipReverse" ("pinnedFileId" when there is one, "clipPitchRate" when
// it differs from 1 by more than 0.001, "clipReverse" only when set); a recipe adds "clipWeight" when it is
// 0 or more. The caller writes them only for a Clip with a file.
void WriteClipMembers(JsonWriter& w, const EventPreset& preset, PresetFile file);
// "weight" and "intensity", each on its key's line.
void WritePresetCurves(JsonWriter& w, const EventPreset& preset);

// The whole file as text; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& text);

// Writes `text()` (called only when it is to be written) to `path` in `folder` through a temporary file
// and one rename, after creating the folder. A file there that holds another preset's name than `name`
// is not replaced ("A recipe named "%s" already uses that file name — choose another name", or chain);
// one that names no preset (unreadable, not JSON, no or an empty "name") is replaced. A folder, write or
// rename failure gives "Couldn't save the recipe: %s" (or chain). Refusals and failures show
// their text as an error toast for 5 s, put it in `message` and leave `saved` false.
PresetSaveResult SavePresetFile(PresetFile file, const std::string& folder, std::string path, std::string_view name,
                                const std::function<std::string()>& text);

// Parses the text of a recipe or chain file (`what` is "recipe" or "chain"). A text whose root is an
// object but that ends before the object closes, or goes on after it with more than white space, would
// give part of a preset: it is refused, the result is null, and `refusal` gets "<path> is incomplete: it
// ends before the <what> does" or "<path> is damaged: something follows the end of the <what>", which is
// also printed on the error stream. Every other text reads as tolerantly as ever and leaves `refusal`
// empty.
JsonValue ParsePresetDocument(std::string_view text, const char* what, const std::string& path,
                              std::string& refusal);

// "formatVersion" when it is a number, else "version", else 0. Above the version this build writes, one
// warning line ("Recipe" or "Chain" as `what`) with the path on the error stream.
void CheckPresetVersion(const JsonValue& root, const char* what, const std::string& path);

// ParsePresetDocument and, for a text not refused, CheckPresetVersion. False when refused; `refusal`
// (optional) gets the reason, and is emptied otherwise.
bool ParsePresetRoot(std::string_view text, PresetFile file, const std::string& path, std::string* refusal,
                     JsonValue& root);

// Reads a preset file whole and parses it with `parse`. A file that cannot be opened gives a record with
// only its `path` set, and an empty `refusal`.
template <typename Record>
Record LoadPresetFile(const std::string& path, std::string* refusal,
                      Record (*parse)(std::string_view, const std::string&, std::string*)) {
    if (refusal != nullptr) refusal->clear();
    std::string text;
    if (!ReadWholeFile(path, text)) {
        Record record;
        record.path = path;
        return record;
    }
    return parse(text, path, refusal);
}

// A string member copied into the text (anything else reads as empty).
std::string_view MemberText(const JsonValue& object, std::string_view key);
// A number member, the fallback when it is missing or not a number; ints truncated toward zero.
float MemberFloat(const JsonValue& object, std::string_view key, float fallback);
int32_t MemberInt(const JsonValue& object, std::string_view key, int32_t fallback, int32_t low, int32_t high);
bool MemberIsNumber(const JsonValue& object, std::string_view key);

// The start of reading a recipe or chain: the record's `path` set, the text parsed (ParsePresetRoot) and,
// when it is not refused, its "name" taken. False when refused (the record keeps only its path).
template <typename Record>
bool ParsePresetHead(std::string_view text, PresetFile file, const std::string& path, std::string* refusal,
                     Record& record, JsonValue& root) {
    record.path = path;
    if (!ParsePresetRoot(text, file, path, refusal, root)) return false;
    record.name.Set(MemberText(root, "name"));
    return true;
}

// The settings members of a recipe or chain step, "keywords" to "stereo" and "gain", with the readers'
// defaults and clamps (not "syncOffset": a recipe and a step read it each their own way).
void ReadPresetSettings(const JsonValue& object, EventPreset& preset);
// The Clip members of a Clip recipe or step: the file and its id (a file without an id is identified from
// its content), the region, fades, rate and direction. A recipe also reads "clipWeight" and, where a new
// key is not a number, the older "place…" key of the region and fades.
void ReadClipMembers(const JsonValue& object, EventPreset& preset, PresetFile file);
// "libFilter" (an overlong filter is left out, with a line on the error stream) and both curves.
void ReadLibFilterAndCurves(const JsonValue& object, EventPreset& preset);

// The pinned-file lists of a recipe or Bed step: non-empty string entries of "pinnedFiles", their ids
// padded to the same length, every file with an id registered with the cache (hash read as hexadecimal,
// size as decimal digits, each 0 when unusable), loop flags and weights (a weight that is not a number,
// below 0 or exactly 0.5 is unset, -1; others capped at 1). With `identifyMissing`, files without an id
// are identified from their content first.
void ReadPinnedLists(const JsonValue& object, EventPreset& preset, bool identifyMissing);

// Leading hexadecimal digits of the text (0 when there are none); the text when it is only decimal digits
// that fit in 64 bits (else 0).
uint64_t ParseHexPrefix(std::string_view text);
uint64_t ParseDecimalWhole(std::string_view text);
