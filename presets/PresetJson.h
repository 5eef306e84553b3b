#pragma once
// What the recipe and chain files share: the header members, the pinned-file lists with the hash and size
// the file-identity cache keeps for each id, the tolerant reading of those lists (identities registered
// with the cache), the version check and the reading of a whole file. The cache calls take its own mutex.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/Json.h"

struct JsonWriter;
struct EventPreset;

inline constexpr int32_t kPresetFormatVersion = 1;

// "{" and the members "format", "formatVersion" and "createdBy" (the program's version text).
void BeginPresetFile(JsonWriter& w, std::string_view format);

// "pinnedFileHashes" and "pinnedFileSizes" for the ids, each from the cache ("%016llx" and decimal
// digits; an unknown id gives sixteen zeros and "0").
void WritePinnedIdentityArrays(JsonWriter& w, const std::vector<std::string>& ids);
// "key" and an array of strings, one per line.
void WriteStringLines(JsonWriter& w, std::string_view key, const std::vector<std::string>& values);
// "bedLayerLoop" and "bedLayerWeight" when their lists are not empty.
void WriteBedLists(JsonWriter& w, const std::vector<uint8_t>& loops, const std::vector<float>& weights);

// The whole file as text; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& text);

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

// A string member copied into the text (anything else reads as empty).
std::string_view MemberText(const JsonValue& object, std::string_view key);
// A number member, the fallback when it is missing or not a number; ints truncated toward zero.
float MemberFloat(const JsonValue& object, std::string_view key, float fallback);
int32_t MemberInt(const JsonValue& object, std::string_view key, int32_t fallback, int32_t low, int32_t high);
bool MemberIsNumber(const JsonValue& object, std::string_view key);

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
