/*
 * Appends events with the defaults of their kind, fills and reads their 256-point curves, and
 * picks an event's track group and title. AddEvent takes duration and spread from tables by kind,
 * sets the sync offset and derives from both the peak position it passes to InitEventCurves, which
 * chooses flat, raised-cosine or scattered curves. Lookups by kind check the range before they
 * index a table, so a stray kind gets a fallback.
 */
#include "model/EventCurves.h"

#include <cmath>
#include <utility>

#include "model/Json.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

int32_t AddEvent(Project& project, float time, int32_t kind, float weightCenter) {
    if (kind < 0 || kind >= kKindCount) {
        return -1;
    }
    // Made in place with its curves unwritten: each is written once, whole, below.
    Event& event = project.events.emplace_back(kCurvesWrittenByCaller);
    event.time = time;
    event.shape = kind;
    event.userShapeIdx = -1;
    event.weightCenter = weightCenter;
    event.duration = kKindDefaultDurations[kind];
    event.spread = kKindDefaultSpreads[kind];
    // Kinds without a case keep the field defaults, intensityMode 0 and syncOffset 0.
    switch (kind) {
        case kKindBloom:
            event.intensityMode = 0;
            event.syncOffset = event.duration * 0.5f;
            break;
        case kKindContour:
            event.intensityMode = 2;
            event.syncOffset = 0.0f;
            break;
        case kKindFill:
        case kKindBed:
            event.intensityMode = 2;
            break;
        default:
            break;
    }
    // A Bloom's offset is half its duration, so 2 s gives 1 / 2 = 0.5. The test keeps a zero
    // duration from dividing.
    const float peak = event.duration > 0.0f ? event.syncOffset / event.duration : 0.5f;
    InitEventCurves(kind, weightCenter, event.spread, event.weight, event.intensity, peak);
    // Written although hasTraceGain is false: the constructor left the curve unwritten, and
    // copying the event reads it.
    FillCurve(event.traceGain, 0.0f);
    event.stereo = project.trackGroups[GroupIndexForKind(kind)].stereo;
    return static_cast<int32_t>(project.events.size()) - 1;
}

void InitEventCurves(int32_t kind, float weightCenter, float spread, Curve256& weight, Curve256& intensity,
                     float peakPosition) {
    switch (kind) {
        case kKindSpot:
            FillCurve(weight, weightCenter);
            FillCurve(intensity, 0.65f);
            break;
        case kKindBloom:
            FillCurve(weight, 0.5f);
            RaisedCosineCurve(intensity, peakPosition, 0.0f, 1.0f);
            break;
        case kKindContour:
        case kKindFill:
            FillCurve(weight, 0.5f);
            FillCurve(intensity, 0.5f);
            break;
        case kKindScatter:
            // The range leans upward from the centre: centre 0.5 with spread 0.5 gives a floor of
            // 0.4 and peaks up to 0.65. The fixed seeds make the pattern the same for each new
            // Scatter event.
            FillScatterCurve(weight, ClampFloat(weightCenter - 0.2f * spread, 0.0f, 1.0f),
                             ClampFloat(weightCenter + 0.3f * spread, 0.0f, 1.0f), 42u);
            FillScatterCurve(intensity, 0.15f, 0.8f, 137u);
            break;
        case kKindClip:
        case kKindBed:
            FillCurve(weight, 0.5f);
            FillCurve(intensity, 1.0f);
            break;
        default:
            FillCurve(weight, weightCenter);
            FillCurve(intensity, 0.5f);
            break;
    }
}

void RaisedCosineCurve(Curve256& curve, float peak, float low, float high) {
    constexpr float kPi = 3.14159265358979323846f;
    // A peak computed from a zero-length event can be NaN; centre it rather than fill the curve with NaN.
    const float p = std::isnan(peak) ? 0.5f : ClampFloat(peak, 0.0f, 1.0f);
    for (int32_t i = 0; i < kCurvePoints; ++i) {
        const float t = static_cast<float>(i) / 255.0f;
        float v;
        // With the peak at an end, one side has no length and the general branches would divide by
        // a value near zero, so half a cosine spans the whole curve.
        if (p < 0.001f) {
            v = (std::cos(kPi * t) + 1.0f) * 0.5f;
        } else if (p > 0.999f) {
            v = (1.0f - std::cos(kPi * t)) * 0.5f;
        } else if (t <= p) {
            // The two sides meet at 1 where t equals p. With p = 0.5, t = 0.25 gives (cos(pi / 2)
            // + 1) / 2 = 0.5.
            v = (std::cos(kPi * (1.0f - t / p)) + 1.0f) * 0.5f;
        } else {
            v = (std::cos(kPi * (t - p) / (1.0f - p)) + 1.0f) * 0.5f;
        }
        curve[i] = low + v * (high - low);
    }
}

void FillScatterCurve(Curve256& curve, float low, float high, uint32_t seed) {
    uint32_t x = seed;
    for (int32_t i = 0; i < kCurvePoints; ++i) {
        // A linear congruential step that relies on unsigned wrap-around. The draw below uses bits
        // 16 to 30, because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        const float r = static_cast<float>((x >> 16) & 32767u) / 32767.0f;
        // Draws up to 0.7 stay on the floor, so roughly three points in ten rise. The rest is
        // stretched over the full range: r = 0.85 lands halfway between low and high.
        curve[i] = r > 0.7f ? low + (r - 0.7f) / 0.3f * (high - low) : low;
    }
}

void FillCurve(Curve256& curve, float value) {
    curve.fill(value);
}

void ReadCurve256(const JsonValue& value, Curve256& curve) {
    if (value.type() != JsonValue::Array) {
        FillCurve(curve, 0.5f);
        return;
    }
    const int32_t count = JsonArraySize(value);
    for (int32_t i = 0; i < kCurvePoints && i < count; ++i) {
        curve[i] = JsonGetFloat(JsonArrayAt(value, i), 0.5f);
    }
}

int32_t GroupIndexForKind(int32_t kind) {
    if (kind < 0 || kind >= kKindCount) {
        return kGroupFxA;
    }
    return kKindGroups[kind];
}

int32_t EventGroupIndex(const Event& event) {
    if (event.shape == kKindFill) {
        return kGroupBG;
    }
    if (event.groupOverride == kGroupFxA || event.groupOverride == kGroupFxB) {
        return event.groupOverride;
    }
    return GroupIndexForKind(event.shape);
}

const char* EventShapeName(const Project& project, const Event& event) {
    if (event.userShapeIdx >= 0 && static_cast<std::size_t>(event.userShapeIdx) < project.userShapes.size()) {
        return project.userShapes[event.userShapeIdx].name.c_str();
    }
    if (event.shape < 0 || event.shape >= kKindCount) {
        return "";
    }
    return kKindNames[event.shape];
}

const char* EventDisplayName(const Project& project, const Event& event) {
    if (event.keywords.empty()) {
        return EventShapeName(project, event);
    }
    constexpr std::size_t kBufferBytes = 64;
    constexpr std::size_t kMaxTitle = 62;
    thread_local char buffers[4][kBufferBytes];
    thread_local uint32_t turn = 0;
    char* title = buffers[turn];
    turn = (turn + 1) % 4;

    const std::string_view keywords = event.keywords.view();
    auto isBreak = [](char c) { return c == ' ' || c == ','; };
    std::size_t length = 0;
    int32_t words = 0;
    std::size_t i = 0;
    while (i < keywords.size() && words < 3) {
        if (isBreak(keywords[i])) {
            ++i;
            continue;
        }
        // A marked word is walked over without being copied or counted, so "+rain wind" gives
        // "Wind".
        const bool skipped = keywords[i] == '+' || keywords[i] == '-';
        if (!skipped) {
            if (length >= 1 && length <= kMaxTitle - 1) {
                title[length++] = ' ';
            }
        }
        bool first = true;
        for (; i < keywords.size() && !isBreak(keywords[i]); ++i) {
            // A full title still walks to the end of the word, so that `i` keeps advancing. The
            // closing zero lands at index 62 at most, inside the 64 bytes.
            if (skipped || length >= kMaxTitle) {
                continue;
            }
            char c = keywords[i];
            if (first && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            first = false;
            title[length++] = c;
        }
        if (!skipped) {
            ++words;
        }
    }
    title[length] = '\0';
    // Reached when the keywords hold nothing but breaks and marked words.
    if (length == 0) {
        return EventShapeName(project, event);
    }
    return title;
}
