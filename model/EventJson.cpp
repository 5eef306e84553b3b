/*
 * Writes events as JSON and reads them back. The writer leaves out a number of fields at their
 * defaults and the reader supplies those defaults for missing keys, so a change to one side
 * usually needs the matching change on the other. Pinned paths pass through CollectedPathFor on
 * the way out and through the given resolver on the way in, where a refused path is reported and
 * its stored text kept if the field can hold it. Both directions recurse into bounceSource, so
 * nested events follow the same rules as those on the timeline.
 */
#include "model/EventJson.h"

#include <algorithm>
#include <string_view>

#include "library/FileIdentity.h"
#include "model/Event.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

// Writes only the members: the caller must have an object open and close it afterwards, as
// WriteEventArrayJson does.
void WriteEventJson(JsonWriter& w, const Event& event, const CollectedPathMap& collected) {
    // Every number reads back as the very float it was (JsonWriteFloatLossless): the event's gain, send,
    // curves and the settings a rebuild draws from are after a reopen what they were before the save.
    JsonWriteFloatExact(w, "time", event.time);
    JsonWriteFloatExact(w, "duration", event.duration);
    JsonWriteFloatLossless(w, "spread", event.spread);
    JsonWriteFloatLossless(w, "weightCenter", event.weightCenter);
    JsonWriteFloatLossless(w, "intensityScale", event.intensityScale);
    JsonWriteFloatLossless(w, "weightOffset", event.weightOffset);
    JsonWriteFloatExact(w, "syncOffset", event.syncOffset);
    JsonWriteInt(w, "shape", event.shape);
    JsonWriteInt(w, "intensityMode", event.intensityMode);
    JsonWriteInt(w, "userShapeIdx", event.userShapeIdx);
    JsonWriteBool(w, "locked", event.locked);
    // Left out when false, which is what the reader assumes for a missing key.
    if (event.muted) {
        JsonWriteBool(w, "muted", true);
    }
    JsonWriteBool(w, "hero", event.hero);
    JsonWriteBool(w, "stereo", event.stereo);
    JsonWriteFloatLossless(w, "gain", event.gain);
    JsonWriteBool(w, "alloy", event.alloy);
    JsonWriteFloatLossless(w, "alloyMorph", event.alloyMorph);
    // A variation of 0.001 or less is not stored and comes back as 0.
    if (event.pitchVariation > 0.001f) {
        JsonWriteFloatLossless(w, "pitchVariation", event.pitchVariation);
    }
    if (event.scaleTuneOverride != 0) {
        JsonWriteInt(w, "scaleTuneOverride", event.scaleTuneOverride);
    }
    if (event.fillLayers > 0) {
        JsonWriteInt(w, "fillLayers", event.fillLayers);
    }
    // Negative means none set and a missing key reads back as -1. A send of 0 is a real setting,
    // so it is stored.
    if (event.reverbSend >= 0.0f) {
        JsonWriteFloatLossless(w, "reverbSend", event.reverbSend);
    }
    JsonWriteInt(w, "groupOverride", event.groupOverride);
    // Without a link the crossfade is not stored either and comes back as 1.
    if (event.sceneLink >= 0) {
        JsonWriteInt(w, "sceneLink", event.sceneLink);
        JsonWriteInt(w, "sceneCrossfade", event.sceneCrossfade);
    }
    if (event.sceneFill) {
        // Stored as a number because the reader accepts only a number here; a JSON true would read
        // back as false.
        JsonWriteInt(w, "sceneFill", 1);
    }
    JsonWriteStringValue(w, "keywords", event.keywords.view());
    // The single pin is saved only while hasPins is set; text in the field alone is not enough.
    if (event.hasPins && !event.pinnedFile.empty()) {
        JsonWriteStringValue(w, "pinnedFile", CollectedPathFor(collected, std::string(event.pinnedFile.view())));
        if (!event.pinnedFileId.empty()) {
            JsonWriteStringValue(w, "pinnedFileId", event.pinnedFileId);
        }
    }
    // The id, loop and weight lists are written only beside a non-empty file list and in its
    // order, because the reader pairs them with the files by position. A list shorter than the
    // files is written as short as it is.
    if (!event.pinnedFiles.empty()) {
        JsonWriteKey(w, "pinnedFiles");
        JsonBeginArray(w);
        for (const std::string& path : event.pinnedFiles) {
            JsonWriteStringElement(w, CollectedPathFor(collected, path));
        }
        JsonEndArray(w);
        if (!event.pinnedFileIds.empty()) {
            JsonWriteKey(w, "pinnedFileIds");
            JsonBeginArray(w);
            for (const std::string& id : event.pinnedFileIds) {
                JsonWriteStringElement(w, id);
            }
            JsonEndArray(w);
        }
        if (!event.bedLayerLoop.empty()) {
            JsonWriteKey(w, "bedLayerLoop");
            JsonBeginArray(w);
            for (const uint8_t loop : event.bedLayerLoop) {
                JsonWriteFloatElement(w, loop != 0 ? 1.0f : 0.0f);
            }
            JsonEndArray(w);
        }
        if (!event.bedLayerWeight.empty()) {
            JsonWriteKey(w, "bedLayerWeight");
            JsonBeginArray(w);
            for (const float weight : event.bedLayerWeight) {
                JsonWriteFloatElementLossless(w, weight, -1.0f);
            }
            JsonEndArray(w);
        }
    }
    // For another kind these values are not stored: offset and duration come back as 0, the fades
    // and the weight as -1.
    if (event.shape == kKindClip) {
        if (event.clipWeight >= 0.0f) {
            JsonWriteFloatLossless(w, "clipWeight", event.clipWeight);
        }
        JsonWriteFloatExact(w, "clipSourceOffset", event.clipSourceOffset);
        JsonWriteFloatExact(w, "clipSourceDuration", event.clipSourceDuration);
        JsonWriteFloatExact(w, "clipFadeIn", event.clipFadeIn, -1.0f);
        JsonWriteFloatExact(w, "clipFadeOut", event.clipFadeOut, -1.0f);
    }
    if (!event.folder.empty()) {
        JsonWriteStringValue(w, "folder", event.folder.view());
    }
    if (!event.libFilter.empty()) {
        JsonWriteStringValue(w, "libFilter", event.libFilter.view());
    }
    if (!event.presetName.empty()) {
        JsonWriteStringValue(w, "presetName", event.presetName.view());
    }
    JsonWriteCurve256Lossless(w, "weight", event.weight);
    JsonWriteCurve256Lossless(w, "intensity", event.intensity);
    // The reader looks at the curve only when the flag is true, so the two are written together or
    // not at all.
    if (event.hasTraceGain) {
        JsonWriteBool(w, "hasTraceGain", true);
        JsonWriteCurve256Lossless(w, "traceGain", event.traceGain);
    }
    if (!event.bounceSource.empty()) {
        WriteEventArrayJson(w, "bounceSource", event.bounceSource, collected);
    }
}

void WriteEventArrayJson(JsonWriter& w, std::string_view key, const std::vector<Event>& events,
                         const CollectedPathMap& collected) {
    // An empty list would still give the key with an empty array; WriteEventJson avoids that for
    // bounceSource by testing first.
    JsonWriteKey(w, key);
    JsonBeginArray(w);
    for (const Event& event : events) {
        JsonBeginObject(w);
        WriteEventJson(w, event, collected);
        JsonEndObject(w);
    }
    JsonEndArray(w);
}

namespace {

// A number from `key`, else from the older `legacyKey`, else the default.
float FloatOrLegacy(const JsonValue& object, std::string_view key, std::string_view legacyKey, float fallback) {
    const JsonValue& current = JsonObjectGet(object, key);
    // The current key wins only when it holds a number; otherwise the older one is tried. With no
    // clipFadeIn and a placeFadeIn of 0.2, the result is 0.2.
    if (current.type() == JsonValue::Number) {
        return JsonGetFloat(current, fallback);
    }
    return JsonGetFloat(JsonObjectGet(object, legacyKey), fallback);
}

// The text of a string member; never a null view (FixedText copies from it).
std::string_view TextOf(const JsonValue& object, std::string_view key) {
    const std::string_view text = JsonObjectGet(object, key).text();
    return text.data() != nullptr ? text : std::string_view("");
}

// Keeps the text as the file had it, not a resolved form. Without a report the read goes on just
// the same.
void Refused(EventReadReport* report, std::string_view stored) {
    if (report != nullptr) {
        report->refusedPaths.emplace_back(stored);
    }
}

}  // namespace

// Expects a freshly made event: the pin lists and bounce sources are appended to, and hasPins, the
// trace gain and the points past a short curve keep what the event held before. The numbered steps
// depend on their order, as later ones use the shape, hasPins and pinnedFile that earlier ones
// set.
void ReadEventJson(Event& event, const JsonValue& object, const StoredPathResolver& resolve, bool legacyFile,
                   int32_t userShapeCount, EventReadReport* report) {
    auto number = [&object](std::string_view key, float fallback) {
        return JsonGetFloat(JsonObjectGet(object, key), fallback);
    };
    auto integer = [&object](std::string_view key, int32_t fallback) {
        return JsonGetInt(JsonObjectGet(object, key), fallback);
    };
    auto flag = [&object](std::string_view key, bool fallback) {
        return JsonGetBool(JsonObjectGet(object, key), fallback);
    };

    // 1. Numbers and flags. A negative length would turn into a negative sample count downstream.
    event.time = number("time", 0.0f);
    event.duration = std::max(number("duration", 1.0f), 0.0f);
    event.spread = number("spread", 0.3f);
    event.weightCenter = number("weightCenter", 0.3f);
    event.intensityScale = number("intensityScale", 1.0f);
    event.weightOffset = number("weightOffset", 0.0f);
    event.syncOffset = number("syncOffset", 0.0f);
    const int32_t shape = integer("shape", 0);
    if (legacyFile && shape == kKindContour) {
        // Older files stored Alloy Blooms as kind 2.
        event.shape = kKindBloom;
        event.alloy = true;
    } else {
        // Keeps lookups by kind in range: a stored 9 becomes 6 and a stored -1 becomes 0.
        event.shape = ClampInt(shape, 0, kKindCount - 1);
    }
    event.intensityMode = ClampInt(integer("intensityMode", 0), 0, 2);
    event.userShapeIdx = integer("userShapeIdx", -1);
    event.locked = flag("locked", false);
    event.muted = flag("muted", false);
    event.hero = flag("hero", false);
    event.stereo = flag("stereo", false);
    event.gain = ClampFloat(number("gain", 1.0f), 0.0f, 1.0f);
    // The fallback is the event's own value, so the true set above for an older Alloy Bloom
    // survives a missing key, while a stored flag still wins.
    event.alloy = flag("alloy", event.alloy);
    event.alloyMorph = number("alloyMorph", 1.0f);
    event.pitchVariation = ClampFloat(number("pitchVariation", 0.0f), 0.0f, 1.0f);
    event.scaleTuneOverride = ClampInt(integer("scaleTuneOverride", 0), 0, 2);
    event.fillLayers = ClampInt(integer("fillLayers", 0), 0, 24);
    event.reverbSend = number("reverbSend", -1.0f);
    event.groupOverride = integer("groupOverride", -1);
    event.sceneLink = integer("sceneLink", -1);
    event.sceneCrossfade = ClampInt(integer("sceneCrossfade", 1), 0, 120);
    const JsonValue& sceneFill = JsonObjectGet(object, "sceneFill");
    event.sceneFill = sceneFill.type() == JsonValue::Number && sceneFill.number() != 0.0;

    // 2. Keywords.
    event.keywords.Set(TextOf(object, "keywords"));

    // 3. The older single pin (also a Clip's sound). A refused path, or one too long for the field, is
    // reported; its stored text stays in the field when it fits, so the next save writes it back.
    const std::string storedPin(TextOf(object, "pinnedFile"));
    if (!storedPin.empty()) {
        const std::string resolved = resolve(storedPin);
        // An empty result is the resolver's way of refusing a path.
        const bool taken = !resolved.empty() && SetEventPinnedFile(event, resolved, nullptr);
        if (!taken) {
            Refused(report, storedPin);
        }
        // The stored text may fit where the resolved path did not: 300 stored bytes that resolve
        // to 600 exceed the limit of 511, so the 300 are kept and reported. The setter changes
        // nothing when it refuses, so if neither fits, no pin and no id are taken.
        if (taken || SetEventPinnedFile(event, storedPin, nullptr)) {
            event.hasPins = true;
            event.pinnedFileId = std::string(TextOf(object, "pinnedFileId"));
        }
    }

    // 4. and 5. Pinned files with their per-file lists, by position. A refused path is reported and kept
    // as stored with its id, loop flag and weight; an empty one is dropped together with them, so they
    // never slide onto another file.
    const JsonValue& files = JsonObjectGet(object, "pinnedFiles");
    const JsonValue& ids = JsonObjectGet(object, "pinnedFileIds");
    const JsonValue& loops = JsonObjectGet(object, "bedLayerLoop");
    const JsonValue& weights = JsonObjectGet(object, "bedLayerWeight");
    const int32_t fileCount = JsonArraySize(files);
    const int32_t idCount = JsonArraySize(ids);
    const int32_t loopCount = JsonArraySize(loops);
    const int32_t weightCount = JsonArraySize(weights);
    // The file list sets the count, so surplus ids, flags and weights are ignored. With 2 ids
    // beside 3 files, the third file gets no stored id.
    for (int32_t i = 0; i < fileCount; ++i) {
        const std::string stored(JsonArrayAt(files, i).text());
        if (stored.empty()) {
            continue;
        }
        std::string resolved = resolve(stored);
        if (resolved.empty()) {
            Refused(report, stored);
            resolved = stored;
        }
        event.pinnedFiles.push_back(std::move(resolved));
        if (i < idCount) {
            event.pinnedFileIds.emplace_back(JsonArrayAt(ids, i).text());
        }
        if (i < loopCount) {
            const JsonValue& loop = JsonArrayAt(loops, i);
            // Anything other than a non-zero number, a JSON true included, gives 0, which is
            // shuffle.
            event.bedLayerLoop.push_back(loop.type() == JsonValue::Number && loop.number() != 0.0 ? 1 : 0);
        }
        if (i < weightCount) {
            // Exactly 0.5 was the old "automatic" marker.
            const JsonValue& weight = JsonArrayAt(weights, i);
            const float value = JsonGetFloat(weight, -1.0f);
            // Negative values and the old marker become -1, automatic, and the rest is capped at
            // 1: 0.3 stays, 1.7 becomes 1, 0.5 becomes -1.
            event.bedLayerWeight.push_back(value >= 0.0f && value != 0.5f ? std::min(value, 1.0f) : -1.0f);
        }
    }
    // 6. Pins of older files.
    if (!event.pinnedFiles.empty()) {
        event.hasPins = true;
    } else if (event.hasPins && !event.pinnedFile.empty() && event.shape != kKindClip) {
        // A file that has only the single pin gets it as a list of one. A Clip is left out because
        // its pinnedFile is the sound it plays.
        event.pinnedFiles.emplace_back(event.pinnedFile.view());
    }

    // 7. Identities of the pinned files.
    AssignEventFileIds(event);

    // 8. Texts, Clip values and curves. An over-long filter is left empty rather than cut into another.
    event.folder.Set(TextOf(object, "folder"));
    if (!SetEventLibFilter(event, TextOf(object, "libFilter"), nullptr)) {
        // Needed because the setter leaves the field's earlier text in place when it refuses.
        event.libFilter.Clear();
        if (report != nullptr) {
            ++report->refusedFilters;
        }
    }
    event.presetName.Set(TextOf(object, "presetName"));
    // A negative offset or length is raised to 0, while the fades below may stay negative, since
    // that means automatic.
    event.clipSourceOffset = std::max(FloatOrLegacy(object, "clipSourceOffset", "placeSourceOffset", 0.0f), 0.0f);
    event.clipSourceDuration =
        std::max(FloatOrLegacy(object, "clipSourceDuration", "placeSourceDuration", 0.0f), 0.0f);
    event.clipFadeIn = FloatOrLegacy(object, "clipFadeIn", "placeFadeIn", -1.0f);
    event.clipFadeOut = FloatOrLegacy(object, "clipFadeOut", "placeFadeOut", -1.0f);
    event.clipWeight = number("clipWeight", -1.0f);
    ReadCurve256(JsonObjectGet(object, "weight"), event.weight);
    ReadCurve256(JsonObjectGet(object, "intensity"), event.intensity);
    event.hasTraceGain = flag("hasTraceGain", false);
    // Without the flag a stored traceGain is ignored and the curve keeps the zeros of a
    // default-made event.
    if (event.hasTraceGain) {
        ReadCurve256(JsonObjectGet(object, "traceGain"), event.traceGain);
    }

    // 9. Bounce sources, to any depth (the JSON reader bounds the nesting).
    const JsonValue& sources = JsonObjectGet(object, "bounceSource");
    for (const JsonValue& element : sources.elements()) {
        // Each element needs an event of its own because reading appends to lists. The resolver
        // and report are passed on, so refusals at any depth land in the same report.
        Event source;
        ReadEventJson(source, element, resolve, legacyFile, userShapeCount, report);
        event.bounceSource.push_back(std::move(source));
    }

    // 10. A template that does not exist.
    if (event.userShapeIdx >= userShapeCount) {
        event.userShapeIdx = -1;
    }
}
