/*
 * Writes a trace result as two texts for people and tools: a JSON dump with every frame and event,
 * and a CSV form in which a person corrects the events. Each text is built whole in memory by the
 * small append helpers and then handed over for an atomic write. Both take an event's figures from
 * Measure and use its position in the event list as its id, so a row of the form can be matched to
 * the JSON event. WriteTraceDumps makes the pair, and the folder and stem helpers split a path
 * into the parts from which a base name can be formed.
 */
#include "picture/TraceDumps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "model/AppFolders.h"
#include "model/JsonWriter.h"
#include "ui/timeline/TimecodeState.h"

namespace {

// Fixed-point text of a number in the C locale ("%.<decimals>f" whatever the process locale).
void Put(std::string& out, float value, int decimals) {
    // 64 characters are enough for the largest float, which has 39 digits before the point, with
    // the sign and the at most 6 decimals used here. The end pointer is therefore used without an
    // error check; many more decimals would need a larger buffer.
    char buffer[64];
    // JSON has no notation for infinity or NaN, so such a value is written as 0.
    const double v = std::isfinite(value) ? static_cast<double>(value) : 0.0;
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
    out.append(buffer, static_cast<size_t>(end.ptr - buffer));
}

void PutInt(std::string& out, int64_t value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<size_t>(end.ptr - buffer));
}

void PutText(std::string& out, const char* text) { out.append(text); }

// A JSON string in double quotes with the project file writer's escapes.
void PutJsonString(std::string& out, std::string_view text) {
    JsonWriter w;
    JsonWriteEscaped(w, text);
    out.append(w.out);
}

// The measurements shown for an event: the window of five frames around it.
struct EventMeasures {
    float composite = 0, adaptiveThr = 0, accentThr = 0, foregroundMass = 0, impact = 0, brightnessDelta = 0;
    float histDiff = 0, flow = 0, cameraMotion = 0, spatialSpread = 0, brightness = 0, localMotionPeak = 0, panX = 0;
};

// Mixes two kinds of figures: the largest value in the window for the cues that may peak a frame
// or so apart, and the values of one single frame, the one with the strongest composite, for the
// rest.
EventMeasures Measure(const TraceResult& r, float t) {
    EventMeasures m;
    const int32_t n = static_cast<int32_t>(r.frames.size());
    // Written as a negated comparison so that a NaN rate is caught too. All measures then stay 0.
    if (n == 0 || !(r.analysisFps > 0.0f)) return m;
    const int32_t f = TraceFrameIndex(r.analysisFps * t + 0.5f, n - 1);
    int32_t b = f;
    // The window is cut off at both ends of the list, so an event on frame 0 looks at frames 0 to
    // 2 only.
    for (int32_t j = std::max(0, f - 2); j <= std::min(n - 1, f + 2); ++j) {
        const TraceFrame& x = r.frames[static_cast<size_t>(j)];
        // The strict comparison keeps the earliest of equal peaks. If no composite is above 0, the
        // event's own frame stays chosen.
        if (x.composite > m.composite) {
            m.composite = x.composite;
            b = j;
        }
        m.foregroundMass = std::max(m.foregroundMass, x.foregroundMass);
        m.impact = std::max(m.impact, x.impact);
        m.histDiff = std::max(m.histDiff, x.histogramDiff);
        // The size of the change is kept without its sign, so a flash and a sudden darkening look
        // alike in the dumps.
        m.brightnessDelta = std::max(m.brightnessDelta, std::fabs(x.brightnessDelta));
    }
    // The thresholds must come from the same frame as the composite, or the two could not be
    // compared in the dump.
    const TraceFrame& x = r.frames[static_cast<size_t>(b)];
    m.adaptiveThr = x.adaptiveThr;
    m.accentThr = x.accentThr;
    m.flow = x.flow;
    m.cameraMotion = x.cameraMotion;
    m.spatialSpread = x.spatialSpread;
    m.brightness = x.brightness;
    m.localMotionPeak = x.localMotionPeak;
    m.panX = x.panX;
    return m;
}

const char* LayerLabel(const TraceEvent& e) { return e.layer == 0 ? "FG" : "BG"; }
const char* TypeLabel(const TraceEvent& e) { return e.type == 0 ? "Spot" : "Cluster"; }

// ", "key": " between the members of a one-line object; the first member has no separator.
void Key(std::string& out, const char* key, bool first = false) {
    if (!first) PutText(out, ", ");
    PutText(out, "\"");
    PutText(out, key);
    PutText(out, "\": ");
}

// One frame as a bare array without keys, which keeps long dumps small. The order here must match
// the frame_columns list in TraceJsonText, the only place where the 17 values are named; change
// both together.
void FrameRow(std::string& out, const TraceFrame& x) {
    const std::pair<float, int> columns[] = {
        {x.time, 3},        {x.brightness, 4},     {x.motion, 4},      {x.cameraMotion, 4}, {x.foregroundMass, 4},
        {x.panX, 3},        {x.panY, 3},           {x.spatialSpread, 3}, {x.impact, 4},     {x.flow, 4},
        {x.composite, 5},   {x.adaptiveThr, 5},    {x.accentThr, 5},   {x.localMotionPeak, 4},
        {x.histogramDiff, 4}, {x.colorTemp, 3},    {x.saturation, 3},
    };
    PutText(out, "    [");
    bool first = true;
    for (const auto& [value, decimals] : columns) {
        if (!first) PutText(out, ",");
        first = false;
        Put(out, value, decimals);
    }
    PutText(out, "]");
}

// One event on one line. The caller adds the comma and line break, since only it knows whether
// another event follows.
void EventObject(std::string& out, const TraceResult& r, const TraceEvent& e, size_t id, const TraceDumpMeta& meta) {
    const EventMeasures m = Measure(r, e.time);
    PutText(out, "    { ");
    Key(out, "id", true);
    PutInt(out, static_cast<int64_t>(id));
    Key(out, "time");
    Put(out, e.time, 3);
    Key(out, "timecode");
    PutJsonString(out, TraceDumpTimecode(e.time, meta));
    Key(out, "layer");
    PutJsonString(out, LayerLabel(e));
    Key(out, "type");
    PutJsonString(out, TypeLabel(e));
    Key(out, "depthSalience");
    Put(out, e.depthSalience, 3);
    Key(out, "intensity");
    Put(out, e.intensity, 3);
    Key(out, "confidence");
    Put(out, e.confidence, 3);
    Key(out, "duration");
    Put(out, e.suggestedDuration, 3);
    Key(out, "shotIndex");
    PutInt(out, e.shotIndex);
    Key(out, "obj");
    PutText(out, "{ ");
    // Each entry is a key with its value and number of decimals. The composite and its thresholds
    // get 5, as in the frame rows, so that small differences between them stay visible.
    const std::pair<const char*, std::pair<float, int>> obj[] = {
        {"composite", {m.composite, 5}},     {"adaptiveThr", {m.adaptiveThr, 5}},
        {"accentThr", {m.accentThr, 5}},     {"foregroundMass", {m.foregroundMass, 3}},
        {"impact", {m.impact, 4}},           {"brightnessDelta", {m.brightnessDelta, 4}},
        {"histDiff", {m.histDiff, 4}},       {"flow", {m.flow, 4}},
        {"cameraMotion", {m.cameraMotion, 3}}, {"spatialSpread", {m.spatialSpread, 3}},
        {"brightness", {m.brightness, 3}},   {"localMotionPeak", {m.localMotionPeak, 4}},
        {"panX", {m.panX, 3}},
    };
    bool first = true;
    for (const auto& [key, value] : obj) {
        Key(out, key, first);
        first = false;
        Put(out, value.first, value.second);
    }
    PutText(out, " }");
    Key(out, "annotation");
    // Empty fields for a person to fill in, under the same names as the three blank columns of the
    // CSV form.
    PutText(out, "{ \"user_layer\": \"\", \"user_action\": \"\", \"note\": \"\" }");
    PutText(out, " }");
}

}  // namespace

std::string TraceDumpTimecode(float t, const TraceDumpMeta& meta) {
    // Both parts are widened before the addition, because a float near 36000 s moves in steps of
    // about 0.004 s and would blur the time. A start of 3600 s and an event at 2.5 s give 3602.5
    // s; a negative sum becomes 0.
    const double s = std::max(0.0, static_cast<double>(meta.tcStartSec) + static_cast<double>(t));
    // Below 1 frame per second the dumps count 30; otherwise frames at the real rate, fields at the
    // rounded rate (the program's own timecode rule).
    const double fps = meta.sourceFps < 1.0f ? 30.0 : static_cast<double>(meta.sourceFps);
    char text[32];
    return FormatTimecode(s, fps, text, sizeof text);
}

// A null text is written as an empty JSON string, so the output stays well formed.
void WriteTraceJsonString(std::FILE* file, const char* text) {
    std::string out;
    PutJsonString(out, text != nullptr ? std::string_view(text) : std::string_view());
    std::fwrite(out.data(), 1, out.size(), file);
}

namespace {

// The JSON dump's text.
std::string TraceJsonText(const TraceResult& result, const TraceReadParams& params, const TraceDumpMeta& meta) {
    std::string f;
    // A rough size that spares repeated growth, not a limit: 1000 frames and 20 events reserve
    // 173824 bytes, and a longer text still fits because the string grows.
    f.reserve(1024 + 160 * result.frames.size() + 640 * result.events.size());
    PutText(f, "{\n  \"qvtrace_version\": 1,\n  \"note\": \"work-in-progress internal format\",\n");
    PutText(f, "  \"source\": { ");
    Key(f, "path", true);
    PutJsonString(f, meta.videoPath.c_str());
    Key(f, "appVersion");
    PutJsonString(f, meta.appVersion.c_str());
    Key(f, "sourceFps");
    Put(f, meta.sourceFps, 4);
    Key(f, "tcStartSec");
    Put(f, meta.tcStartSec, 4);
    Key(f, "width");
    PutInt(f, meta.width);
    Key(f, "height");
    PutInt(f, meta.height);
    PutText(f, " },\n  \"analysis\": { ");
    Key(f, "analysisFps", true);
    Put(f, result.analysisFps, 4);
    Key(f, "durationSec");
    Put(f, result.durationSec, 4);
    Key(f, "numFrames");
    PutInt(f, result.numFrames);
    Key(f, "maxComposite");
    Put(f, result.maxComposite, 6);
    PutText(f, " },\n  \"params\": { ");
    Key(f, "sensitivity", true);
    Put(f, params.sensitivity, 4);
    Key(f, "minEventGap");
    Put(f, params.minEventGap, 4);
    Key(f, "adaptiveWindowSec");
    Put(f, params.adaptiveWindowSec, 4);
    // Names the positions in each frame row, so a reader of the dump can find a value without
    // knowing this code. It has to follow the order in FrameRow.
    PutText(f, " },\n  \"frame_columns\": [\"time\",\"brightness\",\"motion\",\"cameraMotion\",\"foregroundMass\","
               "\"panX\",\"panY\",\"spatialSpread\",\"impact\",\"flow\",\"composite\",\"adaptiveThr\",\"accentThr\","
               "\"localMotionPeak\",\"histogramDiff\",\"colorTemp\",\"saturation\"],\n");
    PutText(f, "  \"frames\": [\n");
    for (size_t i = 0; i < result.frames.size(); ++i) {
        FrameRow(f, result.frames[i]);
        // JSON allows no comma after the last element, so the last row ends with a line break
        // alone. An empty list skips the loop and leaves a valid empty array.
        PutText(f, i + 1 < result.frames.size() ? ",\n" : "\n");
    }
    PutText(f, "  ],\n  \"events\": [\n");
    for (size_t i = 0; i < result.events.size(); ++i) {
        EventObject(f, result, result.events[i], i, meta);
        PutText(f, i + 1 < result.events.size() ? ",\n" : "\n");
    }
    PutText(f, "  ]\n}\n");
    return f;
}

// The annotation form's text.
std::string TraceAnnotationFormText(const TraceResult& result, const TraceDumpMeta& meta) {
    std::string f;
    f.reserve(1024 + 160 * result.events.size());
    // The lines beginning with # are instructions for the person filling in the form, and the
    // column names follow them. The 22 names must stay in step with the values appended in the
    // loop below: 8 from the event, 3 blank, 11 measured.
    PutText(f,
            "# Quorvane trace annotation form (internal, WIP)\n"
            "# Fill user_layer = FG or BG (where this event SHOULD be), or leave blank to agree.\n"
            "# Fill user_action = keep / remove / add. To add a MISSED event, append a row:\n"
            "#   set id=NEW, put its timecode (or time_s), user_layer, user_action=add, and a note.\n"
            "# The right-hand columns are the engine's OBJECTIVE data at each event (read-only reference).\n"
            "id,time_s,timecode,engine_layer,type,depthSalience,intensity,confidence,user_layer,user_action,note,"
            "foregroundMass,impact,brightnessDelta,histDiff,composite,adaptiveThr,accentThr,cameraMotion,"
            "spatialSpread,brightness,localMotionPeak\n");
    for (size_t i = 0; i < result.events.size(); ++i) {
        const TraceEvent& e = result.events[i];
        const EventMeasures m = Measure(result, e.time);
        PutInt(f, static_cast<int64_t>(i));
        PutText(f, ",");
        Put(f, e.time, 3);
        PutText(f, ",");
        PutText(f, TraceDumpTimecode(e.time, meta).c_str());
        PutText(f, ",");
        PutText(f, LayerLabel(e));
        PutText(f, ",");
        PutText(f, TypeLabel(e));
        const std::pair<float, int> left[] = {{e.depthSalience, 3}, {e.intensity, 3}, {e.confidence, 3}};
        for (const auto& [v, decimals] : left) {
            PutText(f, ",");
            Put(f, v, decimals);
        }
        // Leaves user_layer, user_action and note blank. Three commas are enough because the next
        // loop puts one before its first value: 0.800,,,,0.500 has three empty fields between the
        // two numbers.
        PutText(f, ",,,");
        // The order follows the right-hand column names, not the JSON object. Flow and panX appear
        // only in the JSON dump.
        const std::pair<float, int> right[] = {
            {m.foregroundMass, 3}, {m.impact, 4},      {m.brightnessDelta, 4}, {m.histDiff, 4},
            {m.composite, 5},      {m.adaptiveThr, 5}, {m.accentThr, 5},      {m.cameraMotion, 3},
            {m.spatialSpread, 3},  {m.brightness, 3},  {m.localMotionPeak, 4},
        };
        for (const auto& [v, decimals] : right) {
            PutText(f, ",");
            Put(f, v, decimals);
        }
        PutText(f, "\n");
    }
    return f;
}

}  // namespace

// Both dumps go beside the video while the project is unsaved, in folders others may share: each is
// written whole to a temporary file and put in place by a rename, which replaces a link at the dump's
// name instead of writing through it.
bool WriteTraceJson(const std::string& path, const TraceResult& result, const TraceReadParams& params,
                    const TraceDumpMeta& meta) {
    return WriteFileAtomic(path, TraceJsonText(result, params, meta));
}

bool WriteTraceAnnotationForm(const std::string& path, const TraceResult& result, const TraceDumpMeta& meta) {
    return WriteFileAtomic(path, TraceAnnotationFormText(result, meta));
}

// The two suffixes must be the ones WriteTraceDumps writes to, or leftovers of a dump would not be
// looked for. The result is the sum of both sweeps.
int SweepTraceDumpTemporaries(const std::string& base) {
    return SweepAbandonedTempFiles(base + ".qvtrace", "[Trace]") +
           SweepAbandonedTempFiles(base + ".qvtrace.csv", "[Trace]");
}

bool WriteTraceDumps(const std::string& base, const TraceResult& result, const TraceReadParams& params,
                     const TraceDumpMeta& meta) {
    // Sweeping comes first, before this call makes temporary files of its own.
    SweepTraceDumpTemporaries(base);
    // Both results are stored before they are combined. Joining the calls directly with && would
    // skip the form whenever the JSON dump failed.
    const bool json = WriteTraceJson(base + ".qvtrace", result, params, meta);
    const bool csv = WriteTraceAnnotationForm(base + ".qvtrace.csv", result, meta);
    return json && csv;
}

// Either kind of slash ends the folder part: /clips/a.mov gives /clips. A bare file name gives a
// dot, the current folder.
std::string TraceDumpFolder(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    return path.substr(0, cut);
}

std::string TraceDumpStem(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // The dot is searched in the name alone, so one in a folder name does no harm: /v1.2/take
    // gives take. Only the last extension goes, and take.1.mov gives take.1.
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}
