// The analysis of single sound files into library records: descriptors of generated signals, format
// and identity fields, and the words taken from metadata and from a category prefix of the name.

#include "library/SoundFileAnalysis.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sndfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "library/UcsGuess.h"
#include "support/TempDir.h"

namespace {

// Sample value of channel `c` at frame `i`.
using Signal = std::function<float(int64_t i, int32_t c)>;
// Called on the open file before any sample is written (metadata, chunks, channel maps).
using Prepare = std::function<void(SNDFILE*)>;

// Writes `frames` frames in blocks of 4096 and calls `signal` frame by frame and channel by
// channel, in file order, which a signal with state such as Noise depends on. With `frames` 0 the
// loop is not entered and the file is a bare header. Returns false when the file cannot be
// created.
bool WriteSound(const std::string& path, int32_t rate, int32_t channels, int64_t frames, const Signal& signal,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, const Prepare& prepare = {}) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return false;
    // libsndfile takes chunks, header strings and the channel map before the first sample, so this
    // has to come ahead of the write loop.
    if (prepare) prepare(file);
    std::vector<float> block;
    for (int64_t start = 0; start < frames; start += 4096) {
        const int64_t count = std::min<int64_t>(4096, frames - start);
        block.resize(static_cast<size_t>(count * channels));
        for (int64_t i = 0; i < count; ++i) {
            for (int32_t c = 0; c < channels; ++c) block[static_cast<size_t>(i * channels + c)] = signal(start + i, c);
        }
        sf_writef_float(file, block.data(), count);
    }
    sf_close(file);
    return true;
}

// The phase is computed from the frame index, so a value does not depend on earlier calls and
// rounding does not pile up over a long file. The channel is ignored: a stereo file gets the same
// tone on both sides. The amplitude is the peak; the RMS level is amplitude / sqrt(2).
Signal Sine(double hz, double rate, double amplitude) {
    return [=](int64_t i, int32_t) {
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    };
}

// The generator is shared because the function object is copied around and its call operator is
// const: copies go on with one sequence instead of repeating it. Equal seeds give equal files, and
// the channels of a frame get separate draws.
Signal Noise(uint32_t seed, float amplitude) {
    auto generator = std::make_shared<std::mt19937>(seed);
    return [=](int64_t, int32_t) {
        return std::uniform_real_distribution<float>(-amplitude, amplitude)(*generator);
    };
}

Signal Silence() {
    return [](int64_t, int32_t) { return 0.0f; };
}

// Hands back the record whether or not the file could be measured; a test that cares passes
// `measured`. A null scratch is passed on as it is.
LibraryFile Analyse(const std::string& path, bool* measured = nullptr, AnalysisScratch* scratch = nullptr) {
    LibraryFile file;
    const bool ok = AnalyseSoundFile(path, &file, scratch);
    if (measured != nullptr) *measured = ok;
    return file;
}

std::set<std::string> Words(const std::string& text) {
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.insert(word);
    return words;
}

// The words a category row is expected to add to the keywords. Synonyms are split at '|' and at
// spaces, while category and subcategory go in whole, so the set can match Words() only for a row
// where both are single words.
std::set<std::string> RowWords(const UcsRow& row) {
    std::set<std::string> words = {row.category, row.subcategory};
    std::string synonyms = row.synonyms;
    for (char& c : synonyms) {
        if (c == '|') c = ' ';
    }
    for (const std::string& w : Words(synonyms)) words.insert(w);
    return words;
}

}  // namespace

// Tones put their energy in their band; a tone centred on a bin spreads over that bin and its two
// neighbours (1/4, 1/2, 1/4 under the Hann window), so one on either side of a band edge puts a third
// of its band's sum into the band next to it. The edges are the truncated bin positions of 20, 150, 750,
// 2000, 6000 and 16000 Hz: 0, 6, 32, 85, 256 and 682 at 48 kHz.
TEST(AnalyseSoundFileTest, TonesLandInTheirBands) {
    TempDir temp;
    // A bin is 23.4375 Hz wide: 150 Hz is 6.4 bins, hence the edge at bin 6.
    const double binWidth = 48000.0 / 2048.0;
    // For a tone on bin 5, band 0 holds bins 4 and 5 (1/4 + 1/2) and band 1 holds bin 6 (1/4).
    // Bands are scaled so that the strongest is 1, which leaves 1/4 over 3/4.
    const float third = 1.0f / 3.0f;
    const struct {
        double hz;
        std::array<float, 5> bands;
    } cases[] = {
        {80.0, {1, 0, 0, 0, 0}},
        {5.0 * binWidth, {1, third, 0, 0, 0}},  // bin 5, the last of band 0
        {6.0 * binWidth, {third, 1, 0, 0, 0}},  // bin 6, the first of band 1
        {400.0, {0, 1, 0, 0, 0}},
        {31.0 * binWidth, {0, 1, third, 0, 0}},
        {32.0 * binWidth, {0, third, 1, 0, 0}},
        {1000.0, {0, 0, 1, 0, 0}},
        {84.0 * binWidth, {0, 0, 1, third, 0}},
        {85.0 * binWidth, {0, 0, third, 1, 0}},
        {4000.0, {0, 0, 0, 1, 0}},
        {256.0 * binWidth, {0, 0, 0, third, 1}},
        {10000.0, {0, 0, 0, 0, 1}},
        {682.0 * binWidth, {0, 0, 0, 0, 1}},  // only the quarter in bin 681 lies in a band
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        const std::string path = temp / "tone.wav";
        ASSERT_TRUE(WriteSound(path, 48000, 1, 48000, Sine(c.hz, 48000.0, 0.5)));
        bool measured = false;
        const LibraryFile file = Analyse(path, &measured);
        ASSERT_TRUE(measured);
        for (size_t b = 0; b < 5; ++b) EXPECT_NEAR(file.bandEnergy[b], c.bands[b], 0.02f) << "band " << b;
        // Bins from 85 (2000 Hz) on are high.
        const double bin = c.hz / binWidth;
        // highShare is a part of the whole spectrum, not scaled by the strongest band: a tone on
        // bin 84 has only its upper quarter at bin 85, one on bin 85 has 1/2 + 1/4 from there up.
        // The limits lie halfway between bins, so rounding in the division cannot pick the wrong
        // case.
        const float high = bin < 83.5 ? 0.0f : bin < 84.5 ? 0.25f : bin < 85.5 ? 0.75f : 1.0f;
        EXPECT_NEAR(file.highShare, high, 0.02f);
        float sum = 0.0f;
        float weighted = 0.0f;
        for (size_t b = 0; b < 5; ++b) {
            sum += c.bands[b];
            // Brightness is the mean of the band centres 0.1, 0.3, 0.5, 0.7 and 0.9, weighted by
            // band energy. For bin 85 it is (0.5 / 3 + 0.7) / (4 / 3) = 0.65.
            weighted += (0.1f + 0.2f * static_cast<float>(b)) * c.bands[b];
        }
        EXPECT_NEAR(file.brightness, weighted / sum, 0.01f);
    }
}

TEST(AnalyseSoundFileTest, OneKilohertzSine) {
    TempDir temp;
    const std::string path = temp / "sine1k.wav";
    ASSERT_TRUE(WriteSound(path, 48000, 1, 96000, Sine(1000.0, 48000.0, 0.5)));
    bool measured = false;
    const LibraryFile file = Analyse(path, &measured);
    ASSERT_TRUE(measured);
    EXPECT_FLOAT_EQ(file.bandEnergy[2], 1.0f);
    EXPECT_LT(file.highShare, 0.01f);
    // Place of the tone on a logarithmic scale from 100 Hz (0) to 8000 Hz (1): 1 / 1.903 = 0.525.
    EXPECT_NEAR(file.weight, (std::log10(1000.0) - 2.0) / (std::log10(8000.0) - 2.0), 0.01);
    // A sine changes sign twice in a period: 2000 changes in 48000 samples, times the factor 4, is
    // 0.167.
    EXPECT_NEAR(file.zeroCrossingRate, 2000.0 / 48000.0 * 4.0, 0.002);
    // 0.5 / sqrt(2) is 0.354, or -9.03 dB; peak over RMS is sqrt(2), or 3.01 dB.
    EXPECT_NEAR(file.rmsDb, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.05);
    EXPECT_NEAR(file.crestDb, 20.0 * std::log10(std::sqrt(2.0)), 0.05);
    EXPECT_EQ(file.crestDb, file.peakToRmsDb);
    EXPECT_NEAR(file.temporalCentroid, 0.5, 0.01);
    EXPECT_GT(file.harmonicity, 0.9f);
    EXPECT_LT(file.flatness, 0.1f);
    EXPECT_LT(file.spectralFlux, 0.01f);  // a steady tone
    EXPECT_GT(file.pitchConfidence, 0.3f);
    EXPECT_NEAR(file.pitchHz, 1000.0f, 2.0f);
    EXPECT_EQ(file.midiNote, 83);  // B5 is 987.8 Hz, C6 1046.5 Hz
    EXPECT_EQ(file.sampleRate, 48000.0f);
    EXPECT_EQ(file.channels, 1);
    EXPECT_EQ(file.bitDepth, 32);
    EXPECT_EQ(file.frameCount, 96000);
    EXPECT_FLOAT_EQ(file.duration, 2.0f);
    EXPECT_EQ(file.path, path);
    EXPECT_EQ(file.stem, "sine1k");
}

TEST(AnalyseSoundFileTest, WhiteNoiseIsFlat) {
    TempDir temp;
    const std::string path = temp / "noise.wav";
    ASSERT_TRUE(WriteSound(path, 48000, 1, 96000, Noise(7, 0.5f)));
    bool measured = false;
    const LibraryFile file = Analyse(path, &measured);
    ASSERT_TRUE(measured);
    // Rayleigh-distributed magnitudes: geometric over arithmetic mean is 2 exp(-gamma / 2) / sqrt(pi).
    EXPECT_NEAR(file.flatness, 0.85f, 0.02f);
    EXPECT_NEAR(file.highShare, (1024.0f - 85.0f) / 1024.0f, 0.02f);
    EXPECT_NEAR(file.zeroCrossingRate, 1.0f, 0.0f);  // about one change in two samples, times 4, capped
    EXPECT_LT(file.harmonicity, 0.1f);
    EXPECT_GT(file.spectralFlux, 0.0f);
}

// Digital silence, and a stereo file whose channels cancel in the mono mix, measure alike.
TEST(AnalyseSoundFileTest, SilenceAndCancellingChannels) {
    TempDir temp;
    // The right channel is the exact negative of the left, so their sum is zero to the last bit
    // and the mix is silence although the file is not.
    const Signal opposite = [sine = Sine(440.0, 48000.0, 0.5)](int64_t i, int32_t c) {
        return c == 0 ? sine(i, 0) : -sine(i, 0);
    };
    const struct {
        const char* name;
        int32_t channels;
        Signal signal;
    } cases[] = {{"silence.wav", 1, Silence()}, {"cancel.wav", 2, opposite}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / c.name;
        ASSERT_TRUE(WriteSound(path, 48000, c.channels, 20000, c.signal));
        bool measured = false;
        const LibraryFile file = Analyse(path, &measured);
        EXPECT_TRUE(measured);
        // Zero has no logarithm; -100 dB stands for it, and the other descriptors take fixed
        // values: 0.5 where a middle exists, 0 for shares and ratios, -1 for no note.
        EXPECT_EQ(file.rmsDb, -100.0f);
        EXPECT_EQ(file.crestDb, 0.0f);
        EXPECT_EQ(file.peakToRmsDb, 0.0f);
        EXPECT_EQ(file.weight, 0.5f);
        EXPECT_EQ(file.brightness, 0.5f);
        EXPECT_EQ(file.temporalCentroid, 0.5f);
        for (float band : file.bandEnergy) EXPECT_EQ(band, 0.0f);
        EXPECT_EQ(file.highShare, 0.0f);
        EXPECT_EQ(file.pitchHz, 0.0f);
        EXPECT_EQ(file.midiNote, -1);
        // The count is the file's own, not that of the mono mix that was measured.
        EXPECT_EQ(file.channels, c.channels);
    }
}

// A full 2048-frame block is the least a file needs; one block gives no flux, onset, attack or pitch.
TEST(AnalyseSoundFileTest, ShortFiles) {
    TempDir temp;
    const std::string shorter = temp / "2047.wav";
    const std::string exact = temp / "2048.wav";
    ASSERT_TRUE(WriteSound(shorter, 48000, 1, 2047, Sine(440.0, 48000.0, 0.5)));
    ASSERT_TRUE(WriteSound(exact, 48000, 1, 2048, Sine(440.0, 48000.0, 0.5)));
    // Starts as true, so the false below must come from the call.
    bool measured = true;
    Analyse(shorter, &measured);
    EXPECT_FALSE(measured);
    const LibraryFile file = Analyse(exact, &measured);
    EXPECT_TRUE(measured);
    // The tone's level is about -9 dB, so the one block was measured and the zeros that follow are
    // not those of an unread file.
    EXPECT_GT(file.rmsDb, -10.0f);
    EXPECT_EQ(file.spectralFlux, 0.0f);
    EXPECT_EQ(file.onsetPosition, 0.0f);
    EXPECT_EQ(file.attackSeconds, 0.0f);
    EXPECT_EQ(file.pitchHz, 0.0f);
    EXPECT_EQ(file.pitchConfidence, 0.0f);
    EXPECT_EQ(file.midiNote, -1);

    // A second full block gives a pitch.
    const std::string two = temp / "4096.wav";
    ASSERT_TRUE(WriteSound(two, 48000, 1, 4096, Sine(440.0, 48000.0, 0.5)));
    const LibraryFile longer = Analyse(two, &measured);
    EXPECT_TRUE(measured);
    EXPECT_EQ(longer.midiNote, 69);
    EXPECT_NEAR(longer.pitchHz, 440.0f, 1.0f);
    EXPECT_NEAR(longer.pitchCents, 0.0f, 5.0f);
}

TEST(AnalyseSoundFileTest, FilesThatCannotBeMeasured) {
    TempDir temp;
    const std::string text = temp.Write("notes.wav", "these are notes, not samples\n");
    const std::string empty = temp / "empty.wav";
    ASSERT_TRUE(WriteSound(empty, 48000, 1, 0, Silence()));
    for (const std::string& path : {text, empty, temp / "missing.wav", temp.path()}) {
        SCOPED_TRACE(path);
        bool measured = true;
        Analyse(path, &measured);
        EXPECT_FALSE(measured);
    }
}

// Only the first 30 seconds are measured: a quiet tone there, a loud high tone after it.
TEST(AnalyseSoundFileTest, LongFileIsMeasuredOnItsFirstThirtySeconds) {
    TempDir temp;
    const std::string path = temp / "long.wav";
    const Signal quietLow = Sine(1000.0, 48000.0, 0.1);
    const Signal loudHigh = Sine(8000.0, 48000.0, 0.9);
    const Signal signal = [&](int64_t i, int32_t c) { return i < 30 * 48000 ? quietLow(i, c) : loudHigh(i, c); };
    ASSERT_TRUE(WriteSound(path, 48000, 1, 60 * 48000, signal, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    bool measured = false;
    const LibraryFile file = Analyse(path, &measured);
    ASSERT_TRUE(measured);
    // Length and frame count describe the whole file, while the measurements below cover its first
    // half.
    EXPECT_FLOAT_EQ(file.duration, 60.0f);
    EXPECT_EQ(file.frameCount, 60 * 48000);
    EXPECT_EQ(file.bitDepth, 16);
    // About -23 dB. Had the loud half been counted, the mean square would be (0.005 + 0.405) / 2 =
    // 0.205, or -6.9 dB.
    EXPECT_NEAR(file.rmsDb, 20.0 * std::log10(0.1 / std::sqrt(2.0)), 0.1);
    EXPECT_FLOAT_EQ(file.bandEnergy[2], 1.0f);
    EXPECT_LT(file.bandEnergy[4], 0.05f);
    EXPECT_LT(file.highShare, 0.02f);
    // The centroid is a fraction of the measured part, so a steady tone sits at its middle; 15 s
    // as a fraction of the whole file would be 0.25.
    EXPECT_NEAR(file.temporalCentroid, 0.5f, 0.01f);
}

// Sets the total-samples field of a FLAC file's STREAMINFO (the low 36 bits of the 8 bytes after the
// block sizes and frame sizes, which follow "fLaC" and the block's 4-byte header).
void SetFlacTotalSamples(const std::string& path, uint64_t total) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // 4 bytes of marker, 4 of block header, 10 of block and frame sizes, then the 8-byte field at
    // offsets 18 to 25.
    char head[26] = {};
    file.read(head, sizeof head);
    // The mask drops the flag for the last metadata block and leaves the block type, 0 for
    // STREAMINFO. A failed assertion leaves only this helper, so the caller has to look for it.
    ASSERT_TRUE(file && std::memcmp(head, "fLaC", 4) == 0 && (head[4] & 0x7F) == 0) << path;
    uint64_t field = 0;
    for (int i = 18; i < 26; ++i) field = (field << 8) | static_cast<unsigned char>(head[i]);
    // The upper 28 bits hold the sample rate (20), channels (3) and bits per sample (5) and are
    // kept; a total wider than 36 bits is cut instead of spilling into them.
    field = (field & ~((uint64_t{1} << 36) - 1)) | (total & ((uint64_t{1} << 36) - 1));
    for (int i = 25; i >= 18; --i, field >>= 8) head[i] = static_cast<char>(field & 0xFF);
    // A stream that was just read needs a seek before it may be written, and the patched bytes go
    // back to the start.
    file.seekp(0);
    file.write(head, sizeof head);
    ASSERT_TRUE(file.good());
}

// A file is as long as it decodes: a FLAC whose STREAMINFO claims 2^36 - 1 samples is indexed with the
// samples it holds, whether it ends within the analysed first 30 seconds or after them; an honest FLAC and
// a header that claims fewer frames than the stream holds keep their header's count.
TEST(AnalyseSoundFileTest, DurationIsWhatTheFileDecodesTo) {
    TempDir temp;
    // The largest total the field can hold, 68719476735 samples: over 16 days at 48 kHz.
    constexpr uint64_t kLie = (uint64_t{1} << 36) - 1;
    const struct {
        const char* name;
        int64_t frames;
        uint64_t claimed;  // 0: as written
        int64_t expected;
    } cases[] = {
        {"short lie.flac", 48000, kLie, 48000},
        {"long lie.flac", 31 * 48000 + 77, kLie, 31 * 48000 + 77},
        {"honest.flac", 31 * 48000 + 77, 0, 31 * 48000 + 77},
        {"short claim.flac", 3 * 48000, 2 * 48000, 2 * 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / c.name;
        ASSERT_TRUE(WriteSound(path, 48000, 1, c.frames, Sine(440.0, 48000.0, 0.5), SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
        if (c.claimed != 0) {
            ASSERT_NO_FATAL_FAILURE(SetFlacTotalSamples(path, c.claimed));
        }
        SF_INFO info = {};
        SNDFILE* claim = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(claim, nullptr);
        sf_close(claim);
        // Confirms that libsndfile reports the patched total. Without this, a patch that did not
        // take would let the cases pass without any false claim being met.
        ASSERT_EQ(info.frames, static_cast<sf_count_t>(c.claimed != 0 ? c.claimed : c.frames)) << "the header's claim";

        bool measured = false;
        const LibraryFile file = Analyse(path, &measured);
        ASSERT_TRUE(measured);
        EXPECT_EQ(file.frameCount, c.expected);
        EXPECT_FLOAT_EQ(file.duration, static_cast<float>(c.expected) / 48000.0f);
        // Counting the claimed but absent samples as silence would pull this level far below -9
        // dB.
        EXPECT_NEAR(file.rmsDb, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.1) << "the samples are measured as before";
    }
}

// Where the loudness comes in, on block boundaries of a 4 s file (94 blocks, the last one partial):
// silence for 24 blocks, a quiet tone, one loud block at block 48, then a middling tone.
TEST(AnalyseSoundFileTest, OnsetAttackAndPeakPosition) {
    TempDir temp;
    const std::string path = temp / "late.wav";
    const Signal tone = Sine(440.0, 48000.0, 1.0);
    const Signal signal = [&](int64_t i, int32_t c) {
        // The 192000 frames make 93.75 blocks of 2048, counted as 94. The level changes only where
        // a block starts, so no block mixes two levels.
        const int64_t block = i / 2048;
        const float level = block < 24 ? 0.0f : block < 48 ? 0.2f : block == 48 ? 0.9f : 0.5f;
        return level * tone(i, c);
    };
    ASSERT_TRUE(WriteSound(path, 48000, 1, 4 * 48000, signal));
    bool measured = false;
    const LibraryFile file = Analyse(path, &measured);
    ASSERT_TRUE(measured);
    EXPECT_FLOAT_EQ(file.onsetPosition, 24.0f / 94.0f);
    // From the onset at block 24 to the loudest at block 48: 24 blocks, or 1.024 s.
    EXPECT_FLOAT_EQ(file.attackSeconds, 24.0f * 2048.0f / 48000.0f);
    // The peak is a share of the frames, not of the 94 blocks (48 / 94 = 0.511 would be too low),
    // and may lie anywhere in block 48: from 0.512 up to 0.523.
    EXPECT_GE(file.peakPosition, 48.0f * 2048.0f / 192000.0f);
    EXPECT_LT(file.peakPosition, 49.0f * 2048.0f / 192000.0f);
    EXPECT_GT(file.temporalCentroid, 0.55f);
    EXPECT_EQ(file.midiNote, 69);
}

// YIN may find a pitch outside the range kept: its confidence is stored all the same.
TEST(AnalyseSoundFileTest, ConfidenceIsKeptWhenThePitchIsRejected) {
    TempDir temp;
    const std::string path = temp / "high.wav";
    ASSERT_TRUE(WriteSound(path, 48000, 1, 48000, Sine(11000.0, 48000.0, 0.5)));
    bool measured = false;
    const LibraryFile file = Analyse(path, &measured);
    ASSERT_TRUE(measured);
    // No pitch is kept, yet the confidence is above 0.3, where a single-block file has 0 for both.
    // Whether a pitch exists is therefore to be read from pitchHz or midiNote, not from the
    // confidence.
    EXPECT_EQ(file.pitchHz, 0.0f);
    EXPECT_EQ(file.midiNote, -1);
    EXPECT_GT(file.pitchConfidence, 0.3f);
}

// The layout code comes only from a channel map of the file's own.
TEST(AnalyseSoundFileTest, LayoutCodeFromTheFilesChannelMap) {
    TempDir temp;
    const Prepare fiveOne = [](SNDFILE* file) {
        // Entry c names the speaker of channel c, so the list must have as many entries as the
        // file has channels; the size handed over is in bytes.
        int map[6] = {SF_CHANNEL_MAP_LEFT,   SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                      SF_CHANNEL_MAP_LFE,    SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
        EXPECT_EQ(sf_command(file, SFC_SET_CHANNEL_MAP_INFO, map, sizeof(map)), SF_TRUE);
    };
    const struct {
        const char* name;
        int32_t channels;
        int format;
        Prepare prepare;
        int32_t code;
    } cases[] = {
        {"mono.wav", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, -1},
        {"stereo.wav", 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}, -1},
        {"six.wav", 6, SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}, -1},
        {"five-one.wav", 6, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, fiveOne, 6},
    };
    // Six channels without a map keep -1: the channel count alone does not make a layout. WAVEX is
    // the format whose header has room for the speaker mask.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / c.name;
        ASSERT_TRUE(WriteSound(path, 48000, c.channels, 4096, Sine(440.0, 48000.0, 0.25), c.format, c.prepare));
        bool measured = false;
        const LibraryFile file = Analyse(path, &measured);
        EXPECT_TRUE(measured);
        EXPECT_EQ(file.channels, c.channels);
        EXPECT_EQ(file.layoutCode, c.code);
    }
    // The map written is the WAVE mask 0x3F: front left, right, centre, LFE, back left, back right.
    std::ifstream in(temp / "five-one.wav", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t fmt = bytes.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    ASSERT_GT(bytes.size(), fmt + 32);
    uint32_t mask = 0;
    // In the extensible format chunk the mask follows the 8-byte chunk header, 16 bytes of basic
    // fields, 2 of extension size and 2 of valid bits.
    std::memcpy(&mask, bytes.data() + fmt + 8 + 20, 4);
    EXPECT_EQ(mask, 0x3Fu);
}

TEST(AnalyseSoundFileTest, IdentityAndModificationTime) {
    TempDir temp;
    const std::string path = temp / "identity.wav";
    ASSERT_TRUE(WriteSound(path, 44100, 2, 10000, Noise(3, 0.3f), SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    // Access time first, modification time second. They differ, so a mix-up would show, and the
    // quarter second is dropped from the result.
    const timeval times[2] = {{1500000000, 0}, {1600000000, 250000}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    EXPECT_EQ(FileLastWriteSeconds(path), 1600000000);
    EXPECT_EQ(FileLastWriteSeconds(temp / "missing.wav"), 0);

    bool measured = false;
    const LibraryFile file = Analyse(path, &measured);
    ASSERT_TRUE(measured);
    EXPECT_EQ(file.mtime, 1600000000);
    EXPECT_EQ(file.fileSize, std::filesystem::file_size(path));
    EXPECT_NE(file.contentHash, 0u);
    ASSERT_EQ(file.fileId.size(), 16u);
    EXPECT_EQ(file.fileId.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(file.bitDepth, 24);
    EXPECT_EQ(file.sampleRate, 44100.0f);
    EXPECT_EQ(file.frameCount, 10000);
    // The same file analysed again keeps its identity.
    EXPECT_EQ(Analyse(path).fileId, file.fileId);
}

// A scratch carries the plan and window from call to call; results do not depend on it.
TEST(AnalyseSoundFileTest, ScratchIsFilledOnceAndChangesNothing) {
    TempDir temp;
    const std::string noise = temp / "noise.wav";
    const std::string tone = temp / "tone.wav";
    ASSERT_TRUE(WriteSound(noise, 48000, 1, 30000, Noise(11, 0.4f)));
    ASSERT_TRUE(WriteSound(tone, 48000, 2, 30000, Sine(300.0, 48000.0, 0.4)));
    AnalysisScratch scratch;
    // The noise fills the scratch and the tone finds it filled. Both files are analysed with and
    // without it.
    for (const std::string& path : {noise, tone}) {
        SCOPED_TRACE(path);
        bool withScratch = false;
        bool without = false;
        const void* planBefore = scratch.fftPlan;
        const LibraryFile a = Analyse(path, &withScratch, &scratch);
        const LibraryFile b = Analyse(path, &without, nullptr);
        ASSERT_TRUE(withScratch);
        ASSERT_TRUE(without);
        ASSERT_NE(scratch.fftPlan, nullptr);
        // Null only in the first round; in the second the plan must be the same object, not one
        // made anew.
        if (planBefore != nullptr) {
            EXPECT_EQ(scratch.fftPlan, planBefore);
        }
        ASSERT_EQ(scratch.window.size(), 2048u);
        EXPECT_EQ(scratch.window[0], 0.0f);
        EXPECT_FLOAT_EQ(scratch.window[1024], 1.0f);  // periodic: the peak at N / 2
        EXPECT_EQ(a.weight, b.weight);
        EXPECT_EQ(a.flatness, b.flatness);
        EXPECT_EQ(a.harmonicity, b.harmonicity);
        EXPECT_EQ(a.spectralFlux, b.spectralFlux);
        EXPECT_EQ(a.bandEnergy, b.bandEnergy);
    }
}

namespace {

// Lays the text at the start of a field of exactly `size` bytes and fills the rest; longer text is
// cut. With 256 and 'x' the result has no zero byte inside.
std::string Padded(const char* text, size_t size, char fill) {
    std::string field(size, fill);
    std::memcpy(field.data(), text, std::min(size, std::strlen(text)));
    return field;
}

// Builds a callback for WriteSound; a null pointer or empty ixml leaves that field out. The
// closure copies the pointers, not the texts behind them, so those have to live until the file is
// written, while ixml is copied whole.
Prepare Metadata(const char* bextDescription, const char* comment, const char* title, const char* artist,
                 const std::string& ixml = {}) {
    return [=](SNDFILE* file) {
        if (bextDescription != nullptr) {
            SF_BROADCAST_INFO bext = {};
            // strncpy adds no zero when the text fills all 256 bytes. The originator lies right
            // behind the description, so reading too far would bring its text into the result.
            std::strncpy(bext.description, bextDescription, sizeof(bext.description));
            std::strncpy(bext.originator, "Originator", sizeof(bext.originator));
            EXPECT_EQ(sf_command(file, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)), SF_TRUE);
        }
        if (comment != nullptr) {
            EXPECT_EQ(sf_set_string(file, SF_STR_COMMENT, comment), 0);
        }
        if (title != nullptr) {
            EXPECT_EQ(sf_set_string(file, SF_STR_TITLE, title), 0);
        }
        if (artist != nullptr) {
            EXPECT_EQ(sf_set_string(file, SF_STR_ARTIST, artist), 0);
        }
        if (!ixml.empty()) {
            SF_CHUNK_INFO chunk = {};
            std::memcpy(chunk.id, "iXML", 4);
            chunk.id_size = 4;
            chunk.datalen = static_cast<unsigned>(ixml.size());
            chunk.data = const_cast<char*>(ixml.data());
            EXPECT_EQ(sf_set_chunk(file, &chunk), SF_ERR_NO_ERROR);
        }
    };
}

}  // namespace

TEST(AnalyseSoundFileTest, MetadataTexts) {
    TempDir temp;
    const std::string fullDescription = Padded("Door slam, heavy oak", 256, 'x');
    // The &amp; must come out decoded. DESCRIPTION and NOTES go to the description, the other four
    // elements to the keywords in the order they have here.
    const std::string upperIxml =
        "<?xml version=\"1.0\"?><BWFXML><USER><DESCRIPTION>Wind &amp; rain</DESCRIPTION><NOTES>take two</NOTES>"
        "<KEYWORDS>gusty storm</KEYWORDS><CATEGORY>WEATHER</CATEGORY><SUBCATEGORY>STORM</SUBCATEGORY>"
        "<CATID>WTHRStorm</CATID></USER></BWFXML>";
    const std::string mixedIxml =
        "<BWFXML><Description>Creak</Description><Keywords>wood</Keywords><SubCategory>DOOR</SubCategory>"
        "<NOTE>not a notes element</NOTE></BWFXML>";
    // The description joins the broadcast-wave text and the comment, and takes the title only when
    // both are absent; a repeated text is used once. Title and artist go to the keywords in either
    // case.
    const struct {
        const char* name;
        Prepare prepare;
        std::string description;
        std::string keywords;
    } cases[] = {
        {"bext-comment.wav", Metadata("Door slam", "far room", nullptr, nullptr), "Door slam far room", ""},
        {"bext-title.wav", Metadata("Door slam", nullptr, "Slam 3", "Jo"), "Door slam", "Slam 3 Jo"},
        {"comment-title.wav", Metadata(nullptr, "far room", "Slam 3", nullptr), "far room", "Slam 3"},
        {"title-only.wav", Metadata(nullptr, nullptr, "Slam 3", nullptr), "Slam 3", "Slam 3"},
        {"repeated.wav", Metadata("Door slam", "Door slam", nullptr, nullptr), "Door slam", ""},
        // A description that fills all 256 bytes has no terminating zero; the next field is not part of it.
        {"full-bext.wav", Metadata(fullDescription.c_str(), nullptr, nullptr, nullptr), fullDescription, ""},
        {"ixml-upper.wav", Metadata(nullptr, nullptr, nullptr, nullptr, upperIxml), "Wind & rain take two",
         "gusty storm WEATHER STORM WTHRStorm"},
        {"ixml-mixed.wav", Metadata(nullptr, nullptr, nullptr, nullptr, mixedIxml), "Creak", "wood DOOR"},
        {"nothing.wav", Metadata(nullptr, nullptr, nullptr, nullptr), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / c.name;
        ASSERT_TRUE(WriteSound(path, 48000, 1, 4096, Sine(440.0, 48000.0, 0.25), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                               c.prepare));
        bool measured = false;
        const LibraryFile file = Analyse(path, &measured);
        EXPECT_TRUE(measured);
        EXPECT_EQ(file.description, c.description);
        EXPECT_EQ(file.keywords, c.keywords);
    }
}

TEST(ReadIxmlChunkTest, ReturnsTheWholeChunk) {
    TempDir temp;
    const struct {
        const char* name;
        std::string ixml;
    } cases[] = {
        {"odd.wav", "<BWFXML><NOTE>odd</NOTE></BWFXML>X"},  // 35 bytes, padded when written
        {"four.wav", "<BWFXML><NOTE>four</NOTE></BWFXML>"},
        {"none.wav", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / c.name;
        ASSERT_TRUE(WriteSound(path, 48000, 1, 100, Silence(), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                               Metadata(nullptr, nullptr, nullptr, nullptr, c.ixml)));
        SF_INFO info = {};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        const std::string text = ReadIxmlChunk(file);
        // The text is a string of its own, so the file can be closed before the checks, which may
        // leave the test early.
        sf_close(file);
        if (c.ixml.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        ASSERT_GE(text.size(), c.ixml.size());
        // Up to 3 padding bytes may come back with the text, as a chunk is filled up to a multiple
        // of four.
        EXPECT_LT(text.size(), c.ixml.size() + 4);
        EXPECT_EQ(text.substr(0, c.ixml.size()), c.ixml);
        EXPECT_EQ(text.find_first_not_of('\0', c.ixml.size()), std::string::npos);  // padding only after it
    }
    EXPECT_EQ(ReadIxmlChunk(nullptr), "");
}

// A category code at the start of the name adds the row's words; designed sounds and short prefixes
// add none.
TEST(AnalyseSoundFileTest, CategoryPrefixOfTheName) {
    TempDir temp;
    const UcsRow* airBlow = FindUcsCategory("AIRBlow");
    ASSERT_NE(airBlow, nullptr);
    // The designed-sound code has to be a real row, or its empty result below would prove nothing
    // about the rule.
    ASSERT_NE(FindUcsCategory("DSGNBass"), nullptr);
    const std::set<std::string> airWords = RowWords(*airBlow);
    ASSERT_TRUE(airWords.count("air") == 1 && airWords.count("blow") == 1);
    // The code matches in either case and must end at '_', '-', a space or the end of the name.
    // AIRBlowing runs on in letters, and Hose_AIRBlow does not start with the code, so neither
    // adds words.
    const struct {
        const char* name;
        std::set<std::string> words;
    } cases[] = {
        {"AIRBlow_Hose Burst.wav", airWords},
        {"airblow-short.wav", airWords},
        {"AIRBlow.wav", airWords},
        {"AIRBlow Gust 2.wav", airWords},
        {"DSGNBass_Drop.wav", {}},
        {"AI_Blow.wav", {}},
        {"AIRBlowing_x.wav", {}},
        {"Hose_AIRBlow.wav", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / c.name;
        ASSERT_TRUE(WriteSound(path, 48000, 1, 4096, Sine(440.0, 48000.0, 0.25)));
        const LibraryFile file = Analyse(path);
        EXPECT_EQ(Words(file.keywords), c.words);
        EXPECT_EQ(file.keywords.find("  "), std::string::npos);
        if (!file.keywords.empty()) {
            EXPECT_NE(file.keywords.front(), ' ');
        }
    }
}

namespace {

// Asks the shell, which exits with 0 when it finds the command. The name goes in unquoted, so only
// plain program names fit.
bool ToolAvailable(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. The quoting is needed for the space in the
// hose file's name.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

// Files made by other programs: sox renders the sound, sndfile-metadata-set writes the broadcast-wave
// description and the RIFF INFO strings, as a recordist's tools would.
TEST(AnalyseSoundFileTest, FilesTaggedByOtherTools) {
    if (!ToolAvailable("sox") || !ToolAvailable("sndfile-metadata-set")) {
        GTEST_SKIP() << "sox and sndfile-metadata-set (packages sox, sndfile-programs) are not installed";
    }
    TempDir temp;
    const std::string hose = temp / "AIRBlow_Hose Burst.wav";
    const std::string bell = temp / "bell.wav";
    const std::string tagged = temp / "tagged.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -b 24 -c 2 " + Quoted(hose) + " synth 2 pinknoise vol 0.5").c_str()), 0);
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 1 " + Quoted(bell) + " synth 1.5 sine 440 vol 0.5").c_str()), 0);
    ASSERT_EQ(std::system(("sndfile-metadata-set --bext-description 'Compressed air hose, burst' --str-comment "
                           "'recorded outdoors' --str-title 'Hose Burst' --str-artist 'Field Team' " +
                           Quoted(hose) + " " + Quoted(tagged) + " >/dev/null")
                              .c_str()),
              0);
    // The tool wrote a tagged copy; moving it over the source restores the AIRBlow name, from
    // which the category words come.
    std::filesystem::rename(tagged, hose);
    ASSERT_EQ(std::system(("sndfile-metadata-set --str-title 'Bell A4' --str-artist Studio " + Quoted(bell) +
                           " >/dev/null")
                              .c_str()),
              0);

    bool measured = false;
    const LibraryFile hoseFile = Analyse(hose, &measured);
    ASSERT_TRUE(measured);
    EXPECT_EQ(hoseFile.description, "Compressed air hose, burst recorded outdoors");
    std::set<std::string> expected = RowWords(*FindUcsCategory("AIRBlow"));
    for (const char* word : {"Hose", "Burst", "Field", "Team"}) expected.insert(word);
    EXPECT_EQ(Words(hoseFile.keywords), expected);
    // rfind at position 0 is a starts-with test: title and artist come first, the category words
    // after them.
    EXPECT_EQ(hoseFile.keywords.rfind("Hose Burst Field Team", 0), 0u);
    EXPECT_EQ(hoseFile.channels, 2);
    EXPECT_EQ(hoseFile.bitDepth, 24);
    EXPECT_EQ(hoseFile.frameCount, 96000);
    EXPECT_EQ(hoseFile.layoutCode, -1);
    // Pink noise falls with frequency, so the limit is well under the 0.85 of white noise.
    EXPECT_GT(hoseFile.flatness, 0.3f);

    const LibraryFile bellFile = Analyse(bell, &measured);
    ASSERT_TRUE(measured);
    EXPECT_EQ(bellFile.description, "Bell A4");
    EXPECT_EQ(bellFile.keywords, "Bell A4 Studio");
    EXPECT_EQ(bellFile.midiNote, 69);
    EXPECT_EQ(bellFile.sampleRate, 44100.0f);
    EXPECT_FLOAT_EQ(bellFile.duration, 1.5f);
}
