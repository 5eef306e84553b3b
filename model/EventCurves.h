#pragma once
// Making new events with their kind's defaults, the 256-point curves events carry, the track group an
// event's layers go to, and event titles.

#include <cstdint>

#include "model/Event.h"

class JsonValue;
struct Project;

// Appends a new event of the kind at `time` with the kind's duration, spread, sync offset, intensity
// mode, curves and stereo flag; returns its index, or -1 (nothing added) for a kind outside 0..6.
// Takes no undo snapshot: callers push one first.
int32_t AddEvent(Project& project, float time, int32_t kind, float weightCenter);

// Writes every point of both curves with the kind's defaults; `peakPosition` (0..1) places a Bloom's
// intensity peak.
void InitEventCurves(int32_t kind, float weightCenter, float spread, Curve256& weight, Curve256& intensity,
                     float peakPosition);

// A raised-cosine bump from `low` up to `high` at `peak` (0..1) and back; a peak at either end gives a
// single fall or rise.
void RaisedCosineCurve(Curve256& curve, float peak, float low, float high);

// Sparse random peaks above `low`, the same for the same seed.
void FillScatterCurve(Curve256& curve, float low, float high, uint32_t seed);

void FillCurve(Curve256& curve, float value);

// Reads a JSON array of up to 256 numbers. Not an array: every point 0.5. An element that is not a
// number: 0.5. Points beyond the array's length keep their values.
void ReadCurve256(const JsonValue& value, Curve256& curve);

// Track group of a kind: 2 for Bloom and Contour, 0 for Fill and Bed, 1 for the others.
int32_t GroupIndexForKind(int32_t kind);

// Track group of an event's layers: Fill always 0, else groupOverride 1 or 2, else its kind's group.
int32_t EventGroupIndex(const Event& event);

// The event's user-shape name when it names an existing one, else its kind's name (empty for a kind
// outside 0..6). Valid while the project's user shapes are unchanged.
const char* EventShapeName(const Project& project, const Event& event);

// Title of at most three words from the event's keywords ("+" and "-" words skipped), first letters
// upper-cased, else EventShapeName. The title lives in one of four rotating 64-byte buffers of the
// calling thread: it stays valid until that thread has made four more titles, so draw or copy it at
// once. Meant for the UI thread.
const char* EventDisplayName(const Project& project, const Event& event);
