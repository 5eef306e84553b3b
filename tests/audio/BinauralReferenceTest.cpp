// The binaural fold against a measured head: ffmpeg's sofalizer renders one noise through the MIT KEMAR
// head-related impulse responses (the SOFA file libmysofa ships) at the directions of L, R, Ls, Rs, Lrs
// and Rrs; our fold renders the same noise placed on the same virtual speaker. For each direction both
// renders must lead and be louder in the same ear, and the interaural delays (cross-correlation of the two
// ears between 200 Hz and 1.5 kHz) must agree within 0.15 ms. The program itself carries no head data.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/Binaural.h"
#include "audio/ChannelLayout.h"
#include "audio/MixStereo.h"
#include "audio/SpatialGains.h"
#include "tests/audio/MixFixtures.h"
#include "tests/audio/SoundFixtures.h"
#include "tests/support/TempDir.h"

namespace {

using mix_fixtures::kRate;
using mix_fixtures::ReadyEngine;

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kKemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
constexpr int32_t kNoiseFrames = kRate;  // one second

std::vector<float> Noise() {
    std::vector<float> noise(kNoiseFrames);
    uint32_t x = 424242u;
    for (float& v : noise) {
        x = x * 1103515245u + 12345u;
        v = 0.2f * (static_cast<float>((x >> 16) & 0x7fff) / 16383.5f - 1.0f);
    }
    return noise;
}

struct Ears {
    std::vector<double> left;
    std::vector<double> right;
    int32_t rate = 0;
};

// A second-order section of the common cookbook form, run from zero state.
void Biquad(std::vector<double>& x, double b0, double b1, double b2, double a1, double a2) {
    double z1 = 0.0, z2 = 0.0;
    for (double& v : x) {
        const double y = b0 * v + z1;
        z1 = b1 * v - a1 * y + z2;
        z2 = b2 * v - a2 * y;
        v = y;
    }
}

// 200 Hz high-pass and 1.5 kHz low-pass, two sections each (Q 0.7071).
void BandLimit(std::vector<double>& x, int32_t rate) {
    for (int pass = 0; pass < 2; ++pass) {
        {
            const double w = 2.0 * kPi * 200.0 / rate, alpha = std::sin(w) / (2.0 * 0.70710678), c = std::cos(w);
            const double a0 = 1.0 + alpha;
            Biquad(x, (1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0);
        }
        {
            const double w = 2.0 * kPi * 1500.0 / rate, alpha = std::sin(w) / (2.0 * 0.70710678), c = std::cos(w);
            const double a0 = 1.0 + alpha;
            Biquad(x, (1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0);
        }
    }
}

// The right ear's delay behind the left in milliseconds (negative: the right ear leads), from the peak of
// the band-limited cross-correlation over the middle of the render, with a parabolic refinement.
double InterauralDelayMs(const Ears& ears) {
    std::vector<double> l = ears.left, r = ears.right;
    BandLimit(l, ears.rate);
    BandLimit(r, ears.rate);
    const int32_t maxLag = ears.rate / 500;  // 2 ms
    const size_t from = static_cast<size_t>(ears.rate / 5);
    const size_t to = std::min(l.size(), r.size()) - static_cast<size_t>(maxLag) - static_cast<size_t>(ears.rate / 10);
    std::vector<double> sums;
    for (int32_t lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (size_t i = from; i < to; ++i) sum += l[i] * r[static_cast<size_t>(static_cast<int64_t>(i) + lag)];
        sums.push_back(sum);
    }
    const size_t best = static_cast<size_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
    double offset = 0.0;
    if (best > 0 && best + 1 < sums.size()) {
        const double a = sums[best - 1], b = sums[best], c = sums[best + 1];
        const double denominator = a - 2.0 * b + c;
        if (denominator != 0.0) offset = 0.5 * (a - c) / denominator;
    }
    return (static_cast<double>(best) - maxLag + offset) * 1000.0 / ears.rate;
}

double Energy(const std::vector<double>& x) {
    double e = 0.0;
    for (double v : x) e += v * v;
    return e;
}

// Our fold of the noise placed on one virtual speaker of the 7.1.4 layout.
Ears OurFold(ChannelRole role) {
    std::unique_ptr<AudioEngine> engine = ReadyEngine();
    engine->spatialAmount = 1.0f;
    SetMonitorLayout(*engine, 2);
    engine->monitorLayout = 2;
    engine->binaural = true;
    RenderBlock block = mix_fixtures::ConstantBlock(0.0f, 1.0f, 0.0f);
    block.samplesL.Assign(Noise());
    block.azimuth = RoleAzimuth(role);
    engine->blocks.push_back(block);
    std::vector<float> left(kNoiseFrames), right(kNoiseFrames);
    for (int32_t done = 0; done < kNoiseFrames; done += 512) {
        MixStereo(*engine, left.data() + done, right.data() + done, std::min(512, kNoiseFrames - done));
    }
    return {std::vector<double>(left.begin(), left.end()), std::vector<double>(right.begin(), right.end()), kRate};
}

// The KEMAR render of the noise at the role's azimuth (sofalizer counts degrees to the left, 0..360). The
// noise goes in as the left channel of a stereo input whose right channel is silent: sofalizer places the
// channels of a mono input at its default positions whatever `speakers` says.
Ears KemarRender(const TempDir& dir, ChannelRole role) {
    const std::string noisePath = dir / "noise.wav";
    const std::vector<float> noise = Noise();
    sound_fixtures::SoundSpec spec;
    spec.frames = kNoiseFrames;
    if (!sound_fixtures::WriteSound(noisePath, spec, [&](int64_t frame, int) { return noise[static_cast<size_t>(frame)]; })) {
        return {};
    }
    double degrees = RoleAzimuth(role) * 180.0 / kPi;
    if (degrees < 0.0) degrees += 360.0;
    const std::string rendered = dir / ("kemar" + std::to_string(static_cast<int>(role)) + ".wav");
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + noisePath +
                                "' -af 'pan=stereo|FL=c0|FR=0*c0,sofalizer=sofa=" + kKemar +
                                ":type=time:speakers=FL " + std::to_string(static_cast<int>(std::lround(degrees))) +
                                " 0|FR 0 0' -c:a pcm_f32le '" + rendered + "'";
    const std::string printed = sound_fixtures::RunCommand(command);
    SF_INFO info = {};
    SNDFILE* file = sf_open(rendered.c_str(), SFM_READ, &info);
    if (!file) {
        ADD_FAILURE() << "ffmpeg did not render: " << printed;
        return {};
    }
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    Ears ears;
    ears.rate = info.samplerate;
    for (sf_count_t i = 0; i < info.frames && info.channels >= 2; ++i) {
        ears.left.push_back(frames[static_cast<size_t>(i * info.channels)]);
        ears.right.push_back(frames[static_cast<size_t>(i * info.channels + 1)]);
    }
    return ears;
}

class BinauralReference : public ::testing::TestWithParam<ChannelRole> {};

TEST_P(BinauralReference, AgreesWithTheKemarHeadOnEarAndDelay) {
    if (!std::filesystem::exists(kKemar)) GTEST_SKIP() << "no " << kKemar << " (Debian package libmysofa1)";
    const ChannelRole role = GetParam();
    TempDir dir;
    const Ears kemar = KemarRender(dir, role);
    ASSERT_GT(kemar.left.size(), static_cast<size_t>(kemar.rate / 2)) << "role " << role;
    const Ears ours = OurFold(role);

    const double kemarDelay = InterauralDelayMs(kemar);
    const double ourDelay = InterauralDelayMs(ours);
    const bool kemarLeftLouder = Energy(kemar.left) > Energy(kemar.right);
    const bool ourLeftLouder = Energy(ours.left) > Energy(ours.right);
    EXPECT_EQ(ourLeftLouder, kemarLeftLouder) << "role " << role;
    EXPECT_EQ(ourDelay > 0.0, kemarDelay > 0.0) << "role " << role << ": ours " << ourDelay << " ms, KEMAR "
                                                << kemarDelay << " ms";
    EXPECT_NEAR(ourDelay, kemarDelay, 0.15) << "role " << role;
    EXPECT_EQ(ourLeftLouder, ourDelay > 0.0) << "role " << role << ": the louder ear is the leading one";
}

INSTANTIATE_TEST_SUITE_P(Speakers, BinauralReference,
                         ::testing::Values(RoleL, RoleR, RoleLs, RoleRs, RoleLrs, RoleRrs));

}  // namespace
