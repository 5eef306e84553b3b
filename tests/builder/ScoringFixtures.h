#pragma once
// Library records for the scoring tests, with descriptors set by hand: a file whose bands and
// brightness sit exactly where a weight wants them scores M = 1 and B = 1.

#include <string>

#include "builder/LayerShaping.h"
#include "library/LibraryRecords.h"

namespace scoring_test {

// A two-second file at /lib/<stem>.wav whose band shares and brightness match `weight` exactly.
inline LibraryFile FileForWeight(const std::string& stem, float weight) {
    LibraryFile file;
    file.stem = stem;
    file.path = "/lib/" + stem + ".wav";
    std::array<float, 5> bands;
    WeightToBands(weight, bands);
    file.bandEnergy = bands;
    file.weight = weight;
    file.brightness = 0.8f * weight + 0.1f;
    file.duration = 2.0f;
    file.peakToRmsDb = 9.0f;
    file.temporalCentroid = 0.4f;
    file.spectralFlux = 0.2f;
    file.zeroCrossingRate = 0.3f;
    file.flatness = 0.4f;
    file.harmonicity = 0.3f;
    file.attackSeconds = 0.02f;
    return file;
}

}  // namespace scoring_test
