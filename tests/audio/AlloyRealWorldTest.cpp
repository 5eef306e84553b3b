// Real sounds through every Alloy algorithm: speech from espeak-ng, a pink-noise burst and a plucked string
// from sox. Each result is finished as the layer renderer finishes it (level match, fades), written as a
// WAV file, measured with `sox -n stats` and drawn with `sox -n spectrogram`. The files stay in the test's
// output folder (QV_TEST_OUTPUT_DIR/alloy) for listening and looking.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "audio/BandEq.h"
#include "tests/audio/AlloyRender.h"
#include "tests/audio/SoundFixtures.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr double kSeconds = 2.5;

// A file that cannot be opened records a failure and gives an empty vector; the test goes on until
// the caller's size check stops it.
std::vector<float> ReadMono(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    EXPECT_EQ(info.samplerate, kRate);
    EXPECT_EQ(info.channels, 1);
    // One float per frame is enough only for a mono file, since sf_readf_float counts frames, not
    // samples.
    std::vector<float> samples(static_cast<size_t>(info.frames));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// Returns the first number after the row's label, so "Pk lev dB" followed by -3.02 gives -3.02.
// The label goes into the pattern unescaped and must hold no regex characters. strtod also reads
// "-inf", which sox prints for silence. A missing row gives NAN, which fails the caller's
// comparisons as well.
double StatsRow(const std::string& stats, const std::string& row) {
    const std::regex pattern(row + R"(\s+(-?[0-9.]+|-?inf|nan))");
    std::smatch match;
    if (!std::regex_search(stats, match, pattern)) {
        ADD_FAILURE() << "no \"" << row << "\" in:\n" << stats;
        return NAN;
    }
    return std::strtod(match[1].str().c_str(), nullptr);
}

TEST(AlloyRealWorld, SpeechNoiseAndPluckThroughEveryAlgorithm) {
    // A missing tool fails the test instead of skipping it, before any file is made.
    ASSERT_EQ(std::system("command -v sox >/dev/null 2>&1"), 0) << "sox is missing (scripts/setup installs it)";
    ASSERT_EQ(std::system("command -v espeak-ng >/dev/null 2>&1"), 0) << "espeak-ng is missing (scripts/setup installs it)";
    TempDir temp;
    const char* outputRoot = std::getenv("QV_TEST_OUTPUT_DIR");
    const std::filesystem::path dir =
        outputRoot != nullptr ? std::filesystem::path(outputRoot) / "alloy" : std::filesystem::path(temp.path());
    std::filesystem::create_directories(dir);
    const auto at = [&](const std::string& name) { return (dir / name).string(); };
    using sound_fixtures::RunCommand;
    // sox applies format options to the file name that follows them, so this string must stand
    // directly before the output file.
    const std::string format = " -r 48000 -c 1 -b 32 -e floating-point ";
    // Padding by 3 s before cutting at 2.5 s gives every source the same length, however long the
    // speech runs: 2.5 × 48000 = 120000 frames, the n checked below.
    const std::string fit = " pad 0 3 trim 0 2.5";

    RunCommand("espeak-ng -s 150 -w '" + at("speech-raw.wav") + "' 'Alloy layers fuse three sounds into one.'");
    RunCommand("sox '" + at("speech-raw.wav") + "'" + format + "'" + at("speech.wav") + "' norm -3" + fit);
    // One second of noise after 0.6 s of silence, so the burst lasts from 0.6 s to 1.6 s and the
    // layer has stretches with and without it.
    RunCommand("sox -n" + format + "'" + at("pink.wav") + "' synth 1.0 pinknoise gain -8 pad 0.6 0" + fit);
    RunCommand("sox -n" + format + "'" + at("pluck.wav") + "' synth 2.5 pluck 110 gain -4" + fit);

    AlloySourceBuffers sources;
    // The slot order has to agree with the layer's paths below: pink noise is the main file,
    // speech the mid and the pluck the high one.
    sources.left[0] = ReadMono(at("pink.wav"));
    sources.left[1] = ReadMono(at("speech.wav"));
    sources.left[2] = ReadMono(at("pluck.wav"));
    // The speech serves twice, as the middle source and as the envelope source in slot 3.
    sources.left[3] = sources.left[1];
    const int32_t n = static_cast<int32_t>(kRate * kSeconds);
    for (size_t s = 0; s < 4; ++s) {
        // Stops here if a file could not be read or came out at another length, before the renders
        // take n samples from each slot.
        ASSERT_EQ(sources.left[s].size(), static_cast<size_t>(n)) << "slot " << s;
        sources.right[s] = sources.left[s];
    }
    sources.valid = {1, 1, 1, 1};
    sources.frames = n;

    LayerResult layer;
    layer.filepath = at("pink.wav");
    layer.alloyMid.filepath = at("speech.wav");
    layer.alloyHigh.filepath = at("pluck.wav");
    layer.alloyMorph = 0.5f;
    layer.hasAlloyCurves = true;
    std::array<float, 32>& weight = layer.alloyCurveA.Write();
    for (size_t k = 0; k < 32; ++k) weight[k] = static_cast<float>(k) / 31.0f;  // the weight rises over the layer
    layer.alloyCurveB.fill(1.0f);

    for (const int32_t algorithm : {0, 1, 2, 3}) {
        std::vector<float> out = alloy_test::RenderSide(layer, algorithm, kRate, sources, AlloySide::Left);
        ASSERT_EQ(out.size(), static_cast<size_t>(n));
        // Only the left side was rendered, so the right pointer is null here and in the fades. The
        // level is matched first, on the unfaded output; the other order would measure a signal
        // already lowered at its ends.
        MatchLevelToSources(sources, out.data(), nullptr, n, false);
        ApplyRaisedCosineFades(layer, kRate, out.data(), nullptr, n, false);
        const std::string name = "alloy" + std::to_string(algorithm);
        sound_fixtures::SoundSpec spec;
        spec.frames = n;
        ASSERT_TRUE(sound_fixtures::WriteSound(at(name + ".wav"), spec,
                                               [&](int64_t i, int) { return out[static_cast<size_t>(i)]; }));
        const std::string stats = RunCommand("sox '" + at(name + ".wav") + "' -n stats");
        // sox writes both its stats and its clipping warning to stderr, so these searches depend
        // on RunCommand returning that stream too.
        EXPECT_EQ(stats.find("nan"), std::string::npos) << stats;
        EXPECT_EQ(stats.find("clip"), std::string::npos) << stats;
        const double peak = StatsRow(stats, "Pk lev dB");
        const double rms = StatsRow(stats, "RMS lev dB");
        // 20 × log10(0.98) is about -0.175 dB, so a peak right at the ceiling still passes, with a
        // little room for the rounding of the printed figure.
        EXPECT_LE(peak, -0.17) << name << "\n" << stats;  // the level match stops at 0.98
        // A floor against output that is nearly silent: the peak check alone would accept a file
        // of zeros.
        EXPECT_GT(rms, -40.0) << name << "\n" << stats;
        RunCommand("sox '" + at(name + ".wav") + "' -n spectrogram -x 800 -y 257 -t 'Alloy algorithm " +
                   std::to_string(algorithm) + "' -o '" + at(name + ".png") + "'");
        EXPECT_TRUE(std::filesystem::exists(at(name + ".png")));
    }
    // The sources are drawn at the same size as the results, so the pictures can be compared side
    // by side.
    for (const std::string source : {"speech", "pink", "pluck"}) {
        RunCommand("sox '" + at(source + ".wav") + "' -n spectrogram -x 800 -y 257 -t '" + source + "' -o '" +
                   at(source + ".png") + "'");
    }
}

}  // namespace
