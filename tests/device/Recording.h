#pragma once
// What the device tests do with a recording of the sink's monitor: read parec's raw interleaved float
// stereo, and find where a reference render lies in it by cross-correlation.

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace device_test {

// The left and right channels of a raw float32le stereo recording, and their sum.
inline void ReadStereoRecording(const std::string& path, std::vector<float>& left, std::vector<float>& right,
                                std::vector<float>& sum) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frames = bytes.size() / 8;
    left.resize(frames);
    right.resize(frames);
    sum.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        float pair[2];
        std::memcpy(pair, bytes.data() + i * 8, sizeof(pair));
        left[i] = pair[0];
        right[i] = pair[1];
        sum[i] = pair[0] + pair[1];
    }
}

// Cross-correlation of `signal` with `reference` for every lag 0..signal - reference (FFT).
inline std::vector<double> CrossCorrelate(const std::vector<float>& signal, const std::vector<float>& reference) {
    size_t n = 1;
    while (n < signal.size() + reference.size()) n *= 2;
    kiss_fftr_cfg forward = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    kiss_fftr_cfg inverse = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
    std::vector<float> a(n, 0.0f), b(n, 0.0f);
    std::copy(signal.begin(), signal.end(), a.begin());
    std::copy(reference.begin(), reference.end(), b.begin());
    std::vector<kiss_fft_cpx> fa(n / 2 + 1), fb(n / 2 + 1);
    kiss_fftr(forward, a.data(), fa.data());
    kiss_fftr(forward, b.data(), fb.data());
    for (size_t k = 0; k < fa.size(); ++k) {
        // A × conj(B)
        const float re = fa[k].r * fb[k].r + fa[k].i * fb[k].i;
        const float im = fa[k].i * fb[k].r - fa[k].r * fb[k].i;
        fa[k].r = re;
        fa[k].i = im;
    }
    std::vector<float> product(n);
    kiss_fftri(inverse, fa.data(), product.data());
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
    const size_t lags = signal.size() >= reference.size() ? signal.size() - reference.size() + 1 : 0;
    std::vector<double> result(lags);
    for (size_t lag = 0; lag < lags; ++lag) result[lag] = static_cast<double>(product[lag]) / static_cast<double>(n);
    return result;
}

}  // namespace device_test
