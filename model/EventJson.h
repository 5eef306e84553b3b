#pragma once
// One Event as a JSON object: the members the project file stores for every element of "events" and,
// nested to any depth, of an event's "bounceSource".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/AudioCollection.h"

struct Event;
class JsonValue;
struct JsonWriter;

// Turns a non-empty path stored in a file into a full path; an empty result means the path is refused.
// The reader keeps a refused path's stored text in the event (so that the next save writes it back
// unchanged), reports it, and never opens it.
using StoredPathResolver = std::function<std::string(const std::string& stored)>;

// What reading an event had to leave out or could not use, so the caller can tell the user.
struct EventReadReport {
    std::vector<std::string> refusedPaths;  // pinned paths refused or too long for their field, as stored
    int32_t refusedFilters = 0;             // library filters too long for their field (left empty)
};

// Writes the event's members into the writer's current object (the caller opens and closes it). Sound
// paths go through the collected-path map.
void WriteEventJson(JsonWriter& w, const Event& event, const CollectedPathMap& collected);
// "key", then an array holding each event as an object written by WriteEventJson.
void WriteEventArrayJson(JsonWriter& w, std::string_view key, const std::vector<Event>& events,
                         const CollectedPathMap& collected);

// Fills a default-constructed event from a JSON object. `legacyFile` marks files older than version 2;
// `userShapeCount` bounds userShapeIdx. Nested bounce sources are read the same way. `report` is optional.
void ReadEventJson(Event& event, const JsonValue& object, const StoredPathResolver& resolve, bool legacyFile,
                   int32_t userShapeCount, EventReadReport* report = nullptr);
