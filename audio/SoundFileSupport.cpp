#include "audio/SoundFileSupport.h"

#include <algorithm>
#include <cmath>

namespace {

// Frames set aside per channel before the first read of a file whose size cannot bound its frames
// (4 MB of floats); see FirstReserve.
constexpr sf_count_t kMinFirstReserveFrames = sf_count_t{1} << 20;

}  // namespace

sf_count_t FramesAt(double seconds, double rate) {
    constexpr double kLimit = 4.0e18;
    const double position = seconds * rate;
    if (!(position > -kLimit)) {
        return static_cast<sf_count_t>(-kLimit);
    }
    if (position > kLimit) {
        return static_cast<sf_count_t>(kLimit);
    }
    return static_cast<sf_count_t>(std::llround(position));
}

sf_count_t FirstReserve(SNDFILE* file, int channels, sf_count_t frames) {
    SF_EMBED_FILE_INFO embedded = {};
    sf_count_t bytes = 0;
    if (sf_command(file, SFC_GET_EMBED_FILE_INFO, &embedded, static_cast<int>(sizeof embedded)) == 0) {
        bytes = embedded.length;
    }
    return std::clamp<sf_count_t>(frames, 0, std::max(bytes / std::max(channels, 1), kMinFirstReserveFrames));
}
