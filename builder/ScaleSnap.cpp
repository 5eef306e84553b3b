/*
 * Looks up a scale type in a constant table and finds the shortest signed move from a pitch to one
 * of its degrees, wrapping around the octave. ScaleSnapSemitones gets its degrees through
 * ScaleIntervals, which does the range check, so an unknown type reaches the snap as a count of 0
 * and ends as no shift.
 */
#include "builder/ScaleSnap.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

struct ScaleDegrees {
    std::array<int8_t, 12> degrees;
    // Entries of degrees past count are zero fill, not extra roots, so a reader must stop at
    // count.
    int32_t count;
};

// Types 1..16 in the order of kScaleNames.
constexpr std::array<ScaleDegrees, 16> kScales = {{
    {{0, 2, 4, 5, 7, 9, 11}, 7},                       // Major
    {{0, 2, 3, 5, 7, 8, 10}, 7},                       // Natural Minor
    {{0, 2, 3, 5, 7, 8, 11}, 7},                       // Harmonic Minor
    {{0, 2, 3, 5, 7, 9, 10}, 7},                       // Dorian
    {{0, 2, 4, 5, 7, 9, 10}, 7},                       // Mixolydian
    {{0, 2, 4, 7, 9}, 5},                              // Pentatonic
    {{0, 3, 5, 7, 10}, 5},                             // Minor Pentatonic
    {{0, 3, 5, 6, 7, 10}, 6},                          // Blues
    {{0, 2, 4, 6, 8, 10}, 6},                          // Whole Tone
    {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},      // Chromatic
    {{0, 4, 7, 11}, 4},                                // Maj7
    {{0, 3, 7, 10}, 4},                                // Min7
    {{0, 4, 7, 10}, 4},                                // Dom7
    {{0, 5, 7}, 3},                                    // Sus4
    {{0, 2, 7}, 3},                                    // Sus2
    {{0, 7}, 2},                                       // Power (1-5)
}};

// The 1-based position of the Chromatic row in kScales; it has to follow that row if the table is
// reordered.
constexpr int32_t kChromatic = 10;

}  // namespace

void ScaleIntervals(int32_t scaleType, int32_t degrees[12], int32_t* count) {
    *count = 0;
    if (scaleType < 1 || scaleType > static_cast<int32_t>(kScales.size())) {
        return;
    }
    const ScaleDegrees& scale = kScales[static_cast<std::size_t>(scaleType - 1)];
    for (int32_t i = 0; i < scale.count; ++i) {
        degrees[i] = scale.degrees[static_cast<std::size_t>(i)];
    }
    *count = scale.count;
}

float ScaleSnapSemitones(float pitch, float pitchVarShift, int32_t scaleType, int32_t scaleRoot) {
    int32_t degrees[12] = {};
    int32_t count = 0;
    ScaleIntervals(scaleType, degrees, &count);
    if (scaleType == kChromatic || count == 0) {
        return 0.0f;
    }
    // fmod keeps the sign of a negative argument, so 100 octaves are added first; for sums above
    // -1200 pc then lies from 0 to below 12.
    const float pc = std::fmod(pitch + pitchVarShift - static_cast<float>(scaleRoot) + 1200.0f, 12.0f);
    float best = 99.0f;
    for (int32_t i = 0; i < count; ++i) {
        float delta = static_cast<float>(degrees[i]) - pc;
        // Takes the short way around the octave: in Major with pc 11.8, degree 0 gives -11.8,
        // which wraps to 0.2 and beats degree 11 at -0.8.
        if (delta > 6.0f) {
            delta -= 12.0f;
        }
        if (delta < -6.0f) {
            delta += 12.0f;
        }
        if (std::fabs(delta) < std::fabs(best)) {
            best = delta;
        }
    }
    return std::clamp(best, -6.0f, 6.0f);
}
