// The broadcast WAV writers: what each writes or refuses, the bytes of the chunks, the channel-mask rewrite
// and a disk that fills during a write. Files are read back with the tests' own chunk walker and with
// libsndfile.

#include "export/BroadcastWav.h"
#include "export/RiffWavWriter.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"
#include "WavChunks.h"

using namespace wav_chunks;

namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A signal that differs in every frame and channel, within -0.9..0.9.
float Tone(int64_t frame, int channel)
{
    // The 0.9 factor keeps each sample inside full scale, so a writer's clamping never touches the
    // tone and the expected file value is just the scaled, rounded sample. Channel c advances
    // 0.001 * (c + 1) radians per frame from phase c, so swapped channels or shifted frames show
    // up as wrong values.
    return 0.9f * static_cast<float>(std::sin(0.001 * static_cast<double>(frame) * (channel + 1) + channel));
}

int32_t Expected24(float x) { return static_cast<int32_t>(std::lrint(static_cast<double>(x) * 8388607.0)); }

std::vector<float> ToneChannel(int64_t frames, int channel)
{
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) samples[static_cast<size_t>(i)] = Tone(i, channel);
    return samples;
}

// libsndfile's view of a file: frames, channels, rate and the time reference of its broadcast info.
struct SndfileView {
    bool opened = false;
    SF_INFO info = {};
    bool hasBext = false;
    SF_BROADCAST_INFO bext = {};
    std::vector<int> samples;  // interleaved, as sf_readf_int gives them (24-bit value << 8)
};

// A file libsndfile can't open comes back as the default view, with `opened` false, zero frames
// and no samples. Callers that compare frame or sample counts fail on that view without testing
// `opened` first.
SndfileView ReadWithSndfile(const std::string& path)
{
    SndfileView view;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &view.info);
    if (file == nullptr) return view;
    view.opened = true;
    // sf_command answers SF_TRUE only when the file has broadcast info, so `bext` stays zeroed for
    // a file without it.
    view.hasBext = sf_command(file, SFC_GET_BROADCAST_INFO, &view.bext, sizeof view.bext) == SF_TRUE;
    view.samples.resize(static_cast<size_t>(view.info.frames * view.info.channels));
    sf_readf_int(file, view.samples.data(), view.info.frames);
    sf_close(file);
    return view;
}

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 505032704 give 4294967296 + 505032704 = 4800000000.
uint64_t TimeReference(const BextRead& bext) { return static_cast<uint64_t>(bext.timeHigh) << 32 | bext.timeLow; }

// One row of the table in WriterCases. `written` is both the result `write` must return and
// whether a file may exist afterwards, so a refusal that leaves a file behind fails the row.
struct WriterCase {
    const char* name;
    std::function<bool(const std::string& path)> write;
    bool written;
    std::string log;  // expected standard output with "%s" for the path; "" for none
    std::function<void(const std::string& path)> check;  // on the written file, when given
};

// Only the first "%s" is replaced, and text without one, such as the empty log of a silent case,
// comes back as it was.
std::string WithPath(std::string text, const std::string& path)
{
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

}  // namespace

// Each row runs one writer on a fresh path, then its return value, the file's existence and its
// whole standard output are compared. Rows that write a file also have its contents checked.
TEST(BroadcastWav, WriterCases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Far below half a 24-bit step, so this sample has to end up as 0 in the file.
    const float subnormal = std::numeric_limits<float>::denorm_min() * 5.0f;
    // One frame more than an hour at 100 Hz (3600 * 100 = 360000). The low rate lets the one-hour
    // limit be tested from both sides with a small buffer. The lambdas below hold it by reference,
    // so it has to outlive the loop over the cases.
    const std::vector<float> hour100 = ToneChannel(360001, 0);
    const std::string long300(300, 'd');

    const std::vector<WriterCase> cases = {
        {"mono 0 frames", [&](const std::string& p) { return WriteBWFClipMono(p, hour100.data(), 0, 48000, 0.0, "x"); },
         false, "", nullptr},
        {"stereo 0 frames",
         [&](const std::string& p) { return WriteBWFStereo(p, hour100.data(), hour100.data(), 0, 48000, 0.0, "x"); },
         false, "", nullptr},
        {"multi no channels", [](const std::string& p) { return WriteBWFMulti(p, {}, 3, 48000, 0.0, "x", false, true); },
         false, "", nullptr},
        {"multi 0 frames",
         [](const std::string& p) { return WriteBWFMulti(p, {{}, {}}, 3, 48000, 0.0, "x", false, true); }, false, "",
         nullptr},
        {"mono one hour at 100 Hz",
         [&](const std::string& p) { return WriteBWFClipMono(p, hour100.data(), 360000, 100, 0.0, "x"); }, true, "",
         [](const std::string& p) {
             // 360000 frames at 100 Hz are exactly 3600 s, so the limit itself is still allowed
             // and only the next frame is refused.
             const SndfileView view = ReadWithSndfile(p);
             EXPECT_EQ(view.info.frames, 360000);
             EXPECT_EQ(view.info.samplerate, 100);
         }},
        {"mono one frame over the hour",
         [&](const std::string& p) { return WriteBWFClipMono(p, hour100.data(), 360001, 100, 0.0, "x"); }, false,
         "[Export] WriteBWFClipMono: numFrames 360001 exceeds 1hr limit (360000) — %s\n", nullptr},
        {"stereo one hour at 100 Hz",
         [&](const std::string& p) { return WriteBWFStereo(p, hour100.data(), hour100.data(), 360000, 100, 0.0, "x"); },
         true, "", [](const std::string& p) { EXPECT_EQ(ReadWithSndfile(p).info.frames, 360000); }},
        {"stereo one frame over the hour",
         [&](const std::string& p) { return WriteBWFStereo(p, hour100.data(), hour100.data(), 360001, 100, 0.0, "x"); },
         false, "[Export] WriteBWFStereo: numFrames 360001 exceeds 1hr limit (360000) — %s\n", nullptr},
        {"multi one frame over the hour",
         [&](const std::string& p) {
             // Three channels for the three bits of mask 7. Unlike the mono and stereo messages,
             // the expected one here does not name the limit in frames.
             return WriteBWFMulti(p, {hour100, hour100, hour100}, 7, 100, 0.0, "x", false, true);
         },
         false, "[Export] WriteBWFMulti: numFrames 360001 exceeds 1hr limit — %s\n", nullptr},
        {"unsafe samples",
         [&](const std::string& p) {
             const std::vector<float> s = {nan, inf, -inf, 1.5f, -3.0f, subnormal, 1.0f, -1.0f, 0.25f};
             return WriteBWFClipMono(p, s.data(), static_cast<int32_t>(s.size()), 48000, 0.0, "x");
         },
         true, "",
         [](const std::string& p) {
             // NaN and both infinities become silence, not full scale. Finite values beyond 1
             // clamp to full scale: 1.5 gives 8388607 and -3.0 gives -8388607. 0.25 gives 2097152,
             // from 2097151.75 rounded.
             const std::vector<int32_t> expected = {0, 0, 0, 8388607, -8388607, 0, 8388607, -8388607, 2097152};
             EXPECT_EQ(ReadPcm24(ReadWav(p)), expected);
             // libsndfile reads full scale back as it would have written it.
             const SndfileView view = ReadWithSndfile(p);
             // An ASSERT, because the two lines after it index into the vector and must not run on
             // a short one.
             ASSERT_EQ(view.samples.size(), expected.size());
             // libsndfile hands 24-bit samples over in the top bits of an int, hence the factor
             // 256. 8388607 * 256 = 2147483392 still fits in 32 bits.
             EXPECT_EQ(view.samples[3], 8388607 * 256);
             EXPECT_EQ(view.samples[4], -8388607 * 256);
         }},
        {"stereo 20000 frames over three blocks",
         [](const std::string& p) {
             // With blocks of 8192 frames this makes 8192 + 8192 + 3616, so two full blocks and a
             // partial one are covered. A block written twice, left out or cut short would shift
             // the samples compared below.
             const std::vector<float> left = ToneChannel(20000, 0), right = ToneChannel(20000, 1);
             return WriteBWFStereo(p, left.data(), right.data(), 20000, 48000, 0.0, "x");
         },
         true, "",
         [](const std::string& p) {
             const SndfileView view = ReadWithSndfile(p);
             ASSERT_EQ(view.info.frames, 20000);
             ASSERT_EQ(view.info.channels, 2);
             // Mismatches are counted and checked once, so a broken writer gives one failure and
             // not up to 40000 of them.
             int64_t wrong = 0;
             for (int64_t f = 0; f < 20000; ++f) {
                 for (int c = 0; c < 2; ++c) {
                     wrong += view.samples[static_cast<size_t>(2 * f + c)] != Expected24(Tone(f, c)) * 256;
                 }
             }
             EXPECT_EQ(wrong, 0);
         }},
        {"null description",
         [&](const std::string& p) { return WriteBWFClipMono(p, hour100.data(), 10, 48000, 0.0, nullptr); }, true, "",
         [](const std::string& p) { EXPECT_EQ(ReadBext(ReadWav(p)).description, "Quorvane export"); }},
        {"description of 300 characters",
         [&](const std::string& p) {
             // The description field of a "bext" chunk has 256 bytes, and the test expects the
             // first 255 characters back. Longer text is cut and the file still written; it is no
             // reason to refuse.
             return WriteBWFStereo(p, hour100.data(), hour100.data(), 10, 48000, 0.0, long300.c_str());
         },
         true, "", [&](const std::string& p) { EXPECT_EQ(ReadBext(ReadWav(p)).description, long300.substr(0, 255)); }},
        {"start 1.5 s at 48 kHz",
         [&](const std::string& p) { return WriteBWFClipMono(p, hour100.data(), 10, 48000, 1.5, "x"); }, true, "",
         [](const std::string& p) {
             const BextRead bext = ReadBext(ReadWav(p));
             // 1.5 s * 48000 = 72000 samples, which fits in the low word and leaves the high one
             // at 0.
             EXPECT_EQ(bext.timeLow, 72000u);
             EXPECT_EQ(bext.timeHigh, 0u);
             const SndfileView view = ReadWithSndfile(p);
             EXPECT_TRUE(view.hasBext);
             EXPECT_EQ(view.bext.time_reference_low, 72000u);
         }},
        {"start 100000 s at 48 kHz",
         [&](const std::string& p) {
             // The start is chosen to pass 32 bits: 100000 s * 48000 = 4800000000, above
             // 4294967295. The audio itself stays short, since only the start matters here.
             return WriteBWFMulti(p, {hour100, hour100, hour100, hour100, hour100, hour100}, 63, 48000, 100000.0, "x",
                                  false, true);
         },
         true, "",
         [](const std::string& p) {
             const BextRead bext = ReadBext(ReadWav(p));
             // The sum is checked as well as both halves, so swapped words would be caught: 1 *
             // 4294967296 + 505032704 = 4800000000.
             EXPECT_EQ(TimeReference(bext), 4800000000ull);
             EXPECT_EQ(bext.timeHigh, 1u);
             EXPECT_EQ(bext.timeLow, 505032704u);
         }},
        {"negative start (stereo)",
         [&](const std::string& p) { return WriteBWFStereo(p, hour100.data(), hour100.data(), 10, 48000, -2.0, "x"); },
         true, "[Export] WriteBWFStereo: BEXT timecode failed — clip will land at 00:00:00:00 — %s\n",
         [](const std::string& p) { EXPECT_EQ(TimeReference(ReadBext(ReadWav(p))), 0u); }},
        {"negative start (mono)",
         [&](const std::string& p) { return WriteBWFClipMono(p, hour100.data(), 10, 48000, -0.5, "x"); }, true,
         "[Export] WriteBWFClipMono: BEXT timecode failed — clip will land at 00:00:00:00 — %s\n",
         [](const std::string& p) { EXPECT_EQ(TimeReference(ReadBext(ReadWav(p))), 0u); }},
        {"start that is not finite (multi)",
         [&](const std::string& p) {
             // A start that can't be used is no refusal, here as in the two negative cases above.
             // The writer returns true, the file has time reference 0 and the log line is the only
             // sign of it.
             return WriteBWFMulti(p, {hour100, hour100}, 3, 48000, std::nan(""), "x", false, false);
         },
         true, "[Export] WriteBWFMulti: BEXT timecode failed — clip will land at 00:00:00:00 — %s\n",
         [](const std::string& p) { EXPECT_EQ(TimeReference(ReadBext(ReadWav(p))), 0u); }},
    };

    TempDir dir;
    int index = 0;
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, so the existence check can't be met by a file an
        // earlier case left.
        const std::string path = dir / ("case" + std::to_string(index++) + ".wav");
        // The capture spans only the write and is ended before the first EXPECT, so a failure
        // message is not swallowed and the next round can start a new capture.
        testing::internal::CaptureStdout();
        const bool result = c.write(path);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.written);
        // A refused write must leave nothing on disk, not even an empty file.
        EXPECT_EQ(Exists(path), c.written);
        EXPECT_EQ(log, WithPath(c.log, path));
        // `check` is skipped when the write failed, as there may be no file to read, and when it
        // is null, as calling an empty std::function throws.
        if (result && c.check) c.check(path);
    }
}

// A start becomes whole samples to the nearest; a position on the timeline the way the mix places a block
// (its whole samples), so that a clip file and the mix agree on where the clip is.
TEST(BroadcastWav, TimeReferencesRoundTheStartAndPlacePositionsAsTheMix)
{
    // `start` and `position` are seconds and `samples` is the expected sum of the two. INT64_MIN
    // is the answer for a start that is no usable time, such as NaN or 1e30. In the fourth row
    // 172982409.6 is rounded to 172982410 before the 60000 samples of 1.25 s are added.
    const struct {
        double start;
        double position;
        int32_t rate;
        int64_t samples;
    } cases[] = {
        {3600.0, 0.0, 48000, 172800000},
        {108012.0 * 1001.0 / 30000.0, 0.0, 48000, 172992019},        // 01:00:00:12 at 29.97: ...019.2
        {216012.0 * 1001.0 / 60000.0, 0.0, 48000, 172982410},        // 01:00:00:12 at 59.94: ...409.6
        {216012.0 * 1001.0 / 60000.0, 1.25, 48000, 172982410 + 60000},
        {0.0, 1.0 + 0.7 / 48000.0, 48000, 48000},                     // 0.7 of a sample into the block: the mix's
        {0.7 / 48000.0, 1.0, 48000, 48001},                           // 0.7 of a sample of start: the nearest
        {std::nan(""), 0.0, 48000, INT64_MIN},
        {1.0e30, 0.0, 48000, INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.position));
        // The two parts are turned into samples separately. With 0.7 of a sample in the position
        // the result stays 48000, but with 0.7 in the start it is 1 + 48000 = 48001. Adding the
        // seconds first and rounding once would lose that difference.
        const int64_t samples = TimelineReferenceSamples(c.start, c.position, c.rate);
        EXPECT_EQ(samples, c.samples);
        uint64_t reference = 0;
        // The writers take seconds and give back exactly those samples; a reference beyond a timeline none.
        EXPECT_EQ(BwfTimeReference(c.rate, ReferenceSeconds(samples, c.rate), &reference), samples >= 0);
        // After a failed conversion the reference has to be 0, so a negative sample count never
        // shows up as a huge unsigned one.
        EXPECT_EQ(reference, samples >= 0 ? static_cast<uint64_t>(samples) : 0u);
    }
    // The writers round a start in seconds to the nearest sample (truncating put the last one a sample early).
    for (const auto& [seconds, expected] : {std::pair{0.4 / 48000.0, uint64_t{0}}, std::pair{0.6 / 48000.0, uint64_t{1}},
                                            std::pair{3599.99999, uint64_t{172800000}}}) {
        // Starts at 7, a value no row expects, so the row that expects 0 passes only if the call
        // really stores 0. The last row is 3599.99999 * 48000 = 172799999.52, which rounds to
        // 172800000.
        uint64_t reference = 7;
        ASSERT_TRUE(BwfTimeReference(48000, seconds, &reference));
        EXPECT_EQ(reference, expected) << seconds;
    }
}

TEST(BroadcastWav, SanitizeSamplesKeepsSubnormalsAndClampsTheRest)
{
    // Here the tiny value has to survive unchanged with its sign, whereas in a 24-bit file it is
    // rounded to 0.
    const float subnormal = std::numeric_limits<float>::denorm_min() * 3.0f;
    std::vector<float> s = {std::nanf(""), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1.5f, -3.0f, subnormal, -subnormal, 0.5f, 1.0f};
    SanitizeSamples(s.data(), static_cast<int64_t>(s.size()));
    // The comparison is exact. A NaN left in place would fail it too, since NaN equals nothing,
    // itself included.
    const std::vector<float> expected = {0.0f, 0.0f, 0.0f, 1.0f, -1.0f, subnormal, -subnormal, 0.5f, 1.0f};
    EXPECT_EQ(s, expected);
    // 5.0 would be clamped to 1.0 if it were touched at all, so it shows that a count of zero or
    // below does nothing.
    std::vector<float> untouched = {5.0f};
    SanitizeSamples(untouched.data(), 0);
    SanitizeSamples(untouched.data(), -1);
    EXPECT_EQ(untouched[0], 5.0f);
}

TEST(BroadcastWav, LengthLimitForCallers)
{
    struct Case {
        int64_t frames;
        int32_t rate;
        int32_t channels;
        bool allowed;
    };
    // Two limits apply: one hour, and the 32-bit sizes of RIFF at 3 bytes a sample. An hour of 6
    // channels at 48 kHz is 172800000 * 18 = 3110400000 bytes and fits. An hour of 12 channels at
    // 96 kHz is 345600000 * 36 = 12441600000 bytes and does not. No frames, or a rate of 0, is
    // refused as well.
    const Case cases[] = {
        {0, 48000, 2, false},
        {1, 48000, 2, true},
        {360000, 100, 2, true},
        {360001, 100, 2, false},
        {48000LL * 3600, 48000, 6, true},
        {96000LL * 3600, 96000, 2, true},
        {96000LL * 3600, 96000, 12, false},  // a 7.1.4 hour at 96 kHz is beyond what a RIFF file holds
        {10, 0, 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BwfLengthAllowed(c.frames, c.rate, c.channels), c.allowed)
            << c.frames << " frames, " << c.rate << " Hz, " << c.channels << " channels";
    }
}

// Checks the chunk order and header fields of each writer, first through the tests' own reader and
// then through libsndfile, so that a mistake shared by writer and test reader would still show.
TEST(BroadcastWav, ChunkLayout)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> write;
        std::string order;
        uint32_t fmtSize;
        uint16_t tag;
        uint16_t channels;
        uint32_t mask;
    };
    // An odd number of frames, so that mono gives 1001 * 3 = 3003 data bytes and the chunk needs a
    // pad byte.
    const std::vector<float> tone = ToneChannel(1001, 0);
    const Case cases[] = {
        {"stereo", [&](const std::string& p) { return WriteBWFStereo(p, tone.data(), tone.data(), 1001, 48000, 0, "d"); },
         "fmt ,bext,data", 16, 1, 2, 0},
        {"mono, odd data size",
         [&](const std::string& p) { return WriteBWFClipMono(p, tone.data(), 1001, 48000, 0, "d"); }, "fmt ,bext,data",
         16, 1, 1, 0},
        {"5.1 with mask 63",
         [&](const std::string& p) {
             // Only this row expects the extensible form: a "fmt " of 40 bytes, tag 0xFFFE and the
             // mask stored in it. The others expect the 16-byte form with tag 1, which has no room
             // for a mask.
             return WriteBWFMulti(p, std::vector<std::vector<float>>(6, tone), 63, 48000, 0, "d", false, true);
         },
         "fmt ,bext,data", 40, 0xFFFE, 6, 63},
        {"4-channel ambisonic",
         [&](const std::string& p) {
             // The ambisonic flag wins over the extensible one. Both are true and a mask is
             // passed, yet the plain "fmt " is expected and the mask 0x33 appears nowhere.
             return WriteBWFMulti(p, std::vector<std::vector<float>>(4, tone), 0x33, 48000, 0, "d", true, true);
         },
         "fmt ,bext,data", 16, 1, 4, 0},
        {"12 channels without the extensible flag",
         [&](const std::string& p) {
             // The mask has 12 bits set, one for each channel, but with the extensible flag off it
             // is dropped.
             return WriteBWFMulti(p, std::vector<std::vector<float>>(12, tone), 0x2D63F, 48000, 0, "d", false, false);
         },
         "fmt ,bext,data", 16, 1, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".wav");
        ASSERT_TRUE(c.write(path));
        const WavFile wav = ReadWav(path);
        EXPECT_TRUE(wav.wellFormed);
        EXPECT_EQ(wav.Order(), c.order);
        // The RIFF size leaves out its own 8-byte header but counts pad bytes, so the odd mono
        // file would be one off if the pad were forgotten.
        EXPECT_EQ(wav.riffSize, wav.bytes.size() - 8);
        const FmtFields fmt = ReadFmt(wav);
        EXPECT_EQ(fmt.size, c.fmtSize);
        EXPECT_EQ(fmt.tag, c.tag);
        EXPECT_EQ(fmt.channels, c.channels);
        EXPECT_EQ(fmt.sampleRate, 48000u);
        EXPECT_EQ(fmt.bits, 24u);
        EXPECT_EQ(fmt.channelMask, c.mask);
        const BextRead bext = ReadBext(wav);
        // 602 bytes is the fixed part of a "bext" chunk alone; a coding history would make it
        // longer.
        EXPECT_EQ(bext.size, 602u);
        EXPECT_EQ(bext.version, 1u);
        EXPECT_EQ(bext.originator, "Quorvane");
        EXPECT_EQ(bext.description, "d");
        EXPECT_TRUE(bext.restZero);
        // Every sample of every channel, as the tone gives it.
        const std::vector<int32_t> pcm = ReadPcm24(wav);
        // The product leaves out the pad byte of the odd mono chunk, which must not be taken for
        // sample data.
        ASSERT_EQ(pcm.size(), 1001u * c.channels);
        EXPECT_EQ(pcm[0], Expected24(tone[0]));
        // Every channel is given the same tone, so the last interleaved sample is tone[1000]
        // whatever the channel count.
        EXPECT_EQ(pcm[pcm.size() - 1], Expected24(tone[1000]));
        const SndfileView view = ReadWithSndfile(path);
        ASSERT_TRUE(view.opened);
        EXPECT_EQ(view.info.frames, 1001);
        EXPECT_EQ(view.info.channels, c.channels);
        EXPECT_EQ(view.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        // libsndfile tells the two forms of "fmt " apart by type, which confirms the tag
        // independently of ReadFmt.
        EXPECT_EQ(view.info.format & SF_FORMAT_TYPEMASK, c.tag == 0xFFFE ? SF_FORMAT_WAVEX : SF_FORMAT_WAV);
        // No coding history: libsndfile reports none.
        EXPECT_EQ(view.bext.coding_history_size, 0u);
    }
}

// Drives RiffWavWriter directly, in the order open, write, close, once with both optional chunks
// and once with neither.
TEST(RiffWavWriter, IxmlChunkAnd16BitSamples)
{
    TempDir dir;
    const std::string path = dir / "take.wav";
    RiffWavFormat format;
    format.sampleRate = 44100;
    format.channels = 1;
    format.bitsPerSample = 16;
    BextFields bext;
    bext.description = "take";
    bext.originator = "Quorvane";
    // The odd length is deliberate: "iXML" then needs a pad byte, and the position of "data" shows
    // whether it was written.
    const std::string ixml = "<X/>!";  // 5 bytes
    const std::vector<float> samples = {1.0f, -1.0f, 0.5f, 2.0f, -0.25f};
    {
        // The writer lives in its own block, so it is closed and destroyed before the file is read
        // back.
        RiffWavWriter writer;
        ASSERT_TRUE(RiffWavOpen(writer, path, format, &bext, &ixml));
        ASSERT_EQ(RiffWavWriteFrames(writer, samples.data(), 5), 5);
        ASSERT_TRUE(RiffWavClose(writer));
    }
    const WavFile wav = ReadWav(path);
    EXPECT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.Order(), "fmt ,bext,iXML,data");
    const Chunk* chunk = wav.Find("iXML");
    // Stops here if the chunk is missing, as the lines below go through the pointer.
    ASSERT_NE(chunk, nullptr);
    // The size field holds the 5 bytes of text and leaves out the pad.
    EXPECT_EQ(chunk->size, 5u);
    EXPECT_EQ(std::string(wav.bytes.begin() + static_cast<long>(chunk->offset),
                          wav.bytes.begin() + static_cast<long>(chunk->offset + 5)),
              ixml);
    EXPECT_EQ(wav.bytes[chunk->offset + 5], 0);                      // the pad byte
    // 5 bytes of text and 1 pad byte, then the 8-byte header of "data" before its first sample.
    EXPECT_EQ(wav.Find("data")->offset, chunk->offset + 6 + 8);     // the next chunk follows the pad
    EXPECT_EQ(wav.riffSize, wav.bytes.size() - 8);
    EXPECT_EQ(ReadFmt(wav).bits, 16u);
    const Chunk* data = wav.Find("data");
    // 5 samples of 2 bytes. The loop below relies on this size for its bound, so a different one
    // stops the test.
    ASSERT_EQ(data->size, 10u);
    std::vector<int16_t> pcm;
    for (size_t i = 0; i < 10; i += 2) pcm.push_back(static_cast<int16_t>(U16(wav.bytes, data->offset + i)));
    // Same rule as for 24 bits, with 32767 as full scale: 0.5 gives 16383.5 and rounds to 16384,
    // -0.25 gives -8191.75 and rounds to -8192, and 2.0 is clamped.
    EXPECT_EQ(pcm, (std::vector<int16_t>{32767, -32767, 16384, 32767, -8192}));

    // Without "bext" the preview form: "fmt " and "data" only.
    const std::string preview = dir / "preview.wav";
    RiffWavWriter writer;
    ASSERT_TRUE(RiffWavOpen(writer, preview, format));
    ASSERT_EQ(RiffWavWriteFrames(writer, samples.data(), 5), 5);
    ASSERT_TRUE(RiffWavClose(writer));
    EXPECT_EQ(ReadWav(preview).Order(), "fmt ,data");
    SndfileView view = ReadWithSndfile(preview);
    EXPECT_EQ(view.info.frames, 5);
    EXPECT_FALSE(view.hasBext);
}

// [SECTION] FinalizeWavExtensible

namespace {

// A WAVE_FORMAT_EXTENSIBLE file of libsndfile's own making (it carries a "fact" chunk).
std::string WriteSndfileWavex(const std::string& path, int channels, int64_t frames)
{
    // For writing, libsndfile takes rate, channels and format from this struct; the remaining
    // fields stay zero.
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so only works in void
    // functions. The path is returned even on failure, and the caller's own checks then fail.
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return path;
    std::vector<float> interleaved(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) interleaved[static_cast<size_t>(f * channels + c)] = Tone(f, c);
    }
    sf_writef_float(file, interleaved.data(), frames);
    sf_close(file);
    return path;
}

// Least significant byte first, as RIFF stores its numbers: 63 becomes 63, 0, 0, 0.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The size field counts the data without the pad byte. 5 bytes of data take 8 + 5 + 1 = 14 bytes
// in the file, but the size says 5. `id` must have at least four characters, so short names carry
// a trailing space.
void PutChunk(std::vector<uint8_t>& out, const char* id, const std::vector<uint8_t>& data)
{
    out.insert(out.end(), id, id + 4);
    PutU32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // Not 0 on purpose: a pad copied from the source can then be told from one newly written as
    // zero.
    if (data.size() & 1) out.push_back(0xEE);  // a pad byte the rewrite must carry along
}

// RIFF/WAVE with an extensible "fmt " (mask 3), a "fact", an odd-sized "odd " chunk and 2 stereo frames.
std::vector<uint8_t> HandMadeWavex()
{
    std::vector<uint8_t> fmt = {0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x65, 0x04, 0, 6, 0, 24, 0, 22, 0, 24, 0};
    // The mask follows the first 20 bytes and the 16 bytes of the GUID come after it, 40 in all.
    // It starts as 3 so that a rewrite to 63 is a visible change.
    PutU32(fmt, 3);
    const uint8_t guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guid, guid + 16);
    // "WAVE" belongs to the body because the RIFF size counts it.
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    PutChunk(body, "fmt ", fmt);
    PutChunk(body, "fact", {2, 0, 0, 0});
    PutChunk(body, "odd ", {1, 2, 3, 4, 5});
    // 2 frames * 2 channels * 3 bytes = 12.
    PutChunk(body, "data", std::vector<uint8_t>(12, 0x11));
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    PutU32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

std::string WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned. Opening it also empties an existing file, which lets the loops
    // below reuse one name.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace

TEST(FinalizeWavExtensible, SndfileWavexLosesFactAndGetsTheMask)
{
    TempDir dir;
    const std::string path = WriteSndfileWavex(dir / "six.wav", 6, 3000);
    const WavFile before = ReadWav(path);
    // Without a "fact" in the source, the check that it is gone afterwards would prove nothing.
    ASSERT_NE(before.Find("fact"), nullptr);
    const SndfileView samplesBefore = ReadWithSndfile(path);

    ASSERT_TRUE(FinalizeWavExtensible(path, 63));
    const WavFile after = ReadWav(path);
    EXPECT_TRUE(after.wellFormed);
    EXPECT_EQ(after.Find("fact"), nullptr);
    EXPECT_EQ(ReadFmt(after).channelMask, 63u);
    EXPECT_EQ(ReadFmt(after).tag, 0xFFFE);
    EXPECT_EQ(after.riffSize, after.bytes.size() - 8);
    // The file shrinks by exactly the "fact" chunk, its 8-byte header and its data. The mask is
    // replaced in place and adds nothing.
    EXPECT_EQ(after.bytes.size(), before.bytes.size() - 8 - before.Find("fact")->size);
    // The rewrite must not leave its temporary file next to the result.
    EXPECT_FALSE(Exists(path + ".tmp"));
    const SndfileView samplesAfter = ReadWithSndfile(path);
    // The audio has to come through the rewrite sample for sample.
    EXPECT_EQ(samplesAfter.samples, samplesBefore.samples);

    // A second call finds nothing to change and leaves the bytes alone.
    ASSERT_TRUE(FinalizeWavExtensible(path, 63));
    EXPECT_EQ(ReadBytes(path), after.bytes);
}

TEST(FinalizeWavExtensible, OddChunkKeepsItsPadByte)
{
    TempDir dir;
    const std::vector<uint8_t> original = HandMadeWavex();
    const std::string path = WriteBytes(dir / "odd.wav", original);
    ASSERT_TRUE(FinalizeWavExtensible(path, 63));
    const WavFile wav = ReadWav(path);
    EXPECT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.Order(), "fmt ,odd ,data");
    const Chunk* odd = wav.Find("odd ");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->size, 5u);
    // The pad is the source's own 0xEE, so it was carried along with the chunk and not made anew.
    EXPECT_EQ(wav.bytes[odd->offset + 5], 0xEE);
    EXPECT_EQ(wav.riffSize, wav.bytes.size() - 8);
    // 8 bytes of header and 4 of data of the removed "fact": 106 bytes become 94.
    EXPECT_EQ(wav.bytes.size(), original.size() - 12);
    EXPECT_EQ(ReadFmt(wav).channelMask, 63u);
}

TEST(FinalizeWavExtensible, BrokenFilesStayAsTheyWere)
{
    TempDir dir;
    std::vector<uint8_t> notRiff = HandMadeWavex();
    notRiff[3] = 'X';  // "RIFX"
    std::vector<uint8_t> cutHeader = HandMadeWavex();
    const uint8_t partial[5] = {'L', 'I', 'S', 'T', 4};
    // Only 5 of the 8 bytes of a chunk header follow the otherwise complete file, so the size
    // field of that chunk can't be read whole.
    cutHeader.insert(cutHeader.end(), partial, partial + 5);
    std::vector<uint8_t> shortData = HandMadeWavex();
    shortData.resize(shortData.size() - 3);  // the data chunk claims more than the file holds
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {{"not RIFF", notRiff}, {"last chunk header cut short", cutHeader},
                          {"chunk cut short", shortData}, {"empty", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name serves every case, as WriteBytes replaces the contents each time.
        const std::string path = WriteBytes(dir / "broken.wav", c.bytes);
        EXPECT_FALSE(FinalizeWavExtensible(path, 63));
        // After a failure the original has to be there byte for byte, so it can't have been edited
        // in place before the fault was found.
        EXPECT_EQ(ReadBytes(path), c.bytes);
        EXPECT_FALSE(Exists(path + ".tmp"));
    }
    // A missing file fails as well, and must not leave a temporary file behind.
    EXPECT_FALSE(FinalizeWavExtensible(dir / "missing.wav", 63));
    EXPECT_FALSE(Exists(dir / "missing.wav.tmp"));
}

namespace {

// RIFF/WAVE already in the rewrite's form: an extensible "fmt " with mask 63, no "fact", then `chunks`
// (each padded unless it is the last and `padLast` is off). The RIFF size is `riffSize` when given, else
// what the chunks need.
std::vector<uint8_t> FinalWavex(const std::vector<std::pair<const char*, std::vector<uint8_t>>>& chunks,
                                bool padLast = true, int64_t riffSize = -1)
{
    std::vector<uint8_t> fmt = {0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0, 0x65, 0x04, 0, 6, 0, 24, 0, 22, 0, 24, 0};
    PutU32(fmt, 63);
    const uint8_t guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guid, guid + 16);
    std::vector<uint8_t> body = {'W', 'A', 'V', 'E'};
    PutChunk(body, "fmt ", fmt);
    for (size_t i = 0; i < chunks.size(); ++i) {
        PutChunk(body, chunks[i].first, chunks[i].second);
        // PutChunk has already added the pad, so it is taken off again here. The chunk's size
        // field is unaffected, as it never counts the pad.
        if (i + 1 == chunks.size() && !padLast && (chunks[i].second.size() & 1)) body.pop_back();
    }
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    // Any negative `riffSize` means the real body size; 0 is a valid size to ask for.
    PutU32(file, static_cast<uint32_t>(riffSize >= 0 ? riffSize : static_cast<int64_t>(body.size())));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

}  // namespace

// The shortcut for a file already in the rewrite's form checks all of that form: a wrong RIFF size is
// mended by the rewrite; a missing last pad byte fails it, as any chunk that is not all there does.
TEST(FinalizeWavExtensible, AFileLeftAloneMustHaveItsSizeAndEveryPadByte)
{
    TempDir dir;
    const std::vector<uint8_t> data(48, 0x11);
    const std::vector<uint8_t> right = FinalWavex({{"data", data}});
    // 8 for the RIFF header, 4 for "WAVE", 8 + 40 for "fmt " and 8 + 48 for "data" make 116. The
    // RIFF size is 8 less, 108.
    ASSERT_EQ(right.size(), 116u);
    EXPECT_EQ(U32(right, 4), 108u);

    // Already final: the bytes are left as they are.
    const std::string finalPath = WriteBytes(dir / "final.wav", right);
    ASSERT_TRUE(FinalizeWavExtensible(finalPath, 63));
    EXPECT_EQ(ReadBytes(finalPath), right);

    // The mask and no "fact", but the RIFF size says 208: rewritten to 108, the chunks unchanged.
    const std::string sizePath = WriteBytes(dir / "size.wav", FinalWavex({{"data", data}}, true, 208));
    ASSERT_TRUE(FinalizeWavExtensible(sizePath, 63));
    // Equal to the file built correctly from the start, so only the size field has changed.
    EXPECT_EQ(ReadBytes(sizePath), right);
    EXPECT_FALSE(Exists(sizePath + ".tmp"));

    // The last chunk is odd and its pad byte is missing (the RIFF size counts what is there): false, the
    // file unchanged.
    const std::vector<uint8_t> noPad =
        FinalWavex({{"data", data}, {"odd ", {1, 2, 3, 4, 5}}}, false, 4 + 48 + 56 + 13);
    // The last chunk takes 8 + 5 = 13 bytes without its pad, 129 in all. The RIFF size of 121
    // agrees with that, so only the missing pad can be the reason for the failure.
    ASSERT_EQ(noPad.size(), 8u + 4 + 48 + 56 + 13);
    const std::string padPath = WriteBytes(dir / "pad.wav", noPad);
    EXPECT_FALSE(FinalizeWavExtensible(padPath, 63));
    EXPECT_EQ(ReadBytes(padPath), noPad);
    EXPECT_FALSE(Exists(padPath + ".tmp"));
}

// A chunk is read only as far as the file holds it: a "fmt " of 861 bytes that claims 4 GiB, a "fact" and
// another chunk that claim more than the file holds all fail without reading past the end. (Under an
// address-space limit: tests/export/WavFinalizeLimitTest.cpp.)
TEST(FinalizeWavExtensible, ChunksThatClaimMoreThanTheFileHoldsFail)
{
    TempDir dir;
    std::vector<uint8_t> hugeFmt = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    PutU32(hugeFmt, 0xFFFFFFFFu);
    // Fills up to 861 bytes in total: 20 are already there, so 841 bytes of "fmt " data stand
    // against a claim of 4294967295.
    hugeFmt.resize(861, 0x22);
    std::vector<uint8_t> hugeFact = FinalWavex({{"data", std::vector<uint8_t>(12, 0x11)}});
    std::vector<uint8_t> fact = {'f', 'a', 'c', 't'};
    // Nothing follows this header. A "fact" is dropped by the rewrite, but it still has to be
    // complete for the file to be accepted.
    PutU32(fact, 0x7FFFFFF0u);
    hugeFact.insert(hugeFact.end(), fact.begin(), fact.end());
    std::vector<uint8_t> hugeData = HandMadeWavex();
    std::vector<uint8_t> list = {'L', 'I', 'S', 'T'};
    PutU32(list, 1000000);
    // 100 bytes of data against the 1000000 claimed. The chunks before it are whole, so the fault
    // only appears at the end of the walk.
    list.resize(list.size() + 100, 0x33);
    hugeData.insert(hugeData.end(), list.begin(), list.end());
    for (const auto& bytes : {hugeFmt, hugeFact, hugeData}) {
        const std::string path = WriteBytes(dir / "claims.wav", bytes);
        EXPECT_FALSE(FinalizeWavExtensible(path, 63));
        EXPECT_EQ(ReadBytes(path), bytes);
        EXPECT_FALSE(Exists(path + ".tmp"));
    }
}

// [SECTION] A disk that fills

TEST(BroadcastWav, DiskThatFillsLeavesNoFile)
{
    TempDir dir;
    const std::vector<float> tone = ToneChannel(48000, 0);
    struct Case {
        const char* name;
        std::function<bool(const std::string&, int*)> write;
        std::string log;
    };
    const Case cases[] = {
        {"stereo",
         [&](const std::string& p, int* e) {
             return WriteBWFStereo(p, tone.data(), tone.data(), 48000, 48000, 0, "d", e);
         },
         "[Export] WriteBWFStereo: short write at frame 8192/48000 — disk full? Deleting %s\n"},
        {"mono", [&](const std::string& p, int* e) { return WriteBWFClipMono(p, tone.data(), 48000, 48000, 0, "d", e); },
         "[Export] WriteBWFClipMono: short write (16384/48000) — disk full? Deleting %s\n"},
        {"multi",
         [&](const std::string& p, int* e) {
             return WriteBWFMulti(p, std::vector<std::vector<float>>(6, tone), 63, 48000, 0, "d", false, true, e);
         },
         "[Export] WriteBWFMulti: short write — deleting %s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".wav");
        const std::string logPath = dir / (std::string(c.name) + ".log");
        // The writer runs in a child process because the file-size limit set below holds for the
        // whole process, and a lowered hard limit can't normally be raised again.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child's standard output goes to a file that the parent reads once the child has
            // ended.
            dup2(log, STDOUT_FILENO);
            // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write
            // fail with EFBIG, so the writer's own error path runs.
            signal(SIGXFSZ, SIG_IGN);
            // Room for the header and one block of stereo (8192 × 6 bytes), not two.
            const rlimit limit = {60000, 60000};
            // Stereo blocks are 49152 bytes, so the second one fails and the log names frame 8192.
            // Mono blocks are 24576 bytes, so two fit and the log names 16384. Six channels take
            // 18 bytes a frame and reach the limit after about 3300 frames.
            setrlimit(RLIMIT_FSIZE, &limit);
            int error = 0;
            const bool written = c.write(path, &error);
            // _exit does not flush stdio, so the log would be lost without this. It also skips
            // destructors and exit handlers, so the child leaves the parent's test objects, such
            // as `dir`, alone.
            std::fflush(stdout);
            // The caller learns why: the file-size limit's EFBIG, which counts as a full disk.
            _exit(written ? 0 : error == EFBIG ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // False if a signal ended the child, in which case the exit code below would mean nothing.
        ASSERT_TRUE(WIFEXITED(status));
        // 1 means the write failed with EFBIG as it should; 0 would be a write reported as
        // successful and 2 a failure with another error code.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // The part written before the limit has to be deleted, so no truncated file is taken for a
        // finished export.
        EXPECT_FALSE(Exists(path));
        std::ifstream in(logPath);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(log, WithPath(c.log, path));
    }
}
