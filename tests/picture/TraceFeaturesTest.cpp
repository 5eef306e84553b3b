/*
 * Feeds generated pictures to AnalyzeTraceFrame and checks the record it writes for each index.
 * Each call also replaces the stored previous picture, which the next call measures change
 * against, so the order of calls decides the outcome. The cases isolate one effect at a time:
 * equal pictures, a changed size, a flat flash, a sideways shift, motion in one cell, and indices
 * that are skipped or out of range.
 */
#include "picture/TraceFeatures.h"

#include <gtest/gtest.h>

#include "TraceReaderFixture.h"

namespace {

void Analyze(OwnReader& r, int32_t index, const Picture& p) {
    AnalyzeTraceFrame(r.reader, index, static_cast<float>(index) * 0.1f, p.rgba.data(), p.width, p.height);
}

// Brightness, colour and saturation are left out, since they describe one picture alone and need
// no earlier one.
void ExpectNoChange(const TraceFrame& f) {
    EXPECT_EQ(f.histogramDiff, 0.0f);
    EXPECT_EQ(f.brightnessDelta, 0.0f);
    EXPECT_EQ(f.cameraMotion, 0.0f);
    EXPECT_EQ(f.motion, 0.0f);
    EXPECT_EQ(f.foregroundMass, 0.0f);
    EXPECT_EQ(f.panX, 0.0f);
    EXPECT_EQ(f.panY, 0.0f);
    EXPECT_EQ(f.spatialSpread, 0.0f);
    EXPECT_EQ(f.localMotionPeak, 0.0f);
}

TEST(TraceFeatures, TheFirstPictureHasNoChangeFields) {
    OwnReader r;
    Analyze(r, 0, NoisePicture(64, 36, 1));
    const TraceFrame& f = r.result.frames[0];
    ExpectNoChange(f);
    EXPECT_GT(f.brightness, 0.2f);
    EXPECT_EQ(r.framesAnalysed.load(), 1);
    EXPECT_EQ(r.previous.width, 64);
    EXPECT_EQ(r.previous.height, 36);
}

TEST(TraceFeatures, TwoEqualPicturesShowNoChange) {
    OwnReader r;
    const Picture p = NoisePicture(64, 36, 2);
    Analyze(r, 0, p);
    Analyze(r, 1, p);
    const TraceFrame& f = r.result.frames[1];
    EXPECT_EQ(f.motion, 0.0f);
    EXPECT_EQ(f.histogramDiff, 0.0f);
    EXPECT_EQ(f.brightnessDelta, 0.0f);
    EXPECT_EQ(f.cameraMotion, 0.0f);
    EXPECT_FLOAT_EQ(f.time, 0.1f);
}

TEST(TraceFeatures, APictureOfAnotherSizeIsMeasuredWithoutMotion) {
    OwnReader r;
    Analyze(r, 0, NoisePicture(64, 36, 3));
    Analyze(r, 1, Picture(32, 18, 255, 255, 255));
    const TraceFrame& f = r.result.frames[1];
    EXPECT_FLOAT_EQ(f.brightness, 1.0f);
    EXPECT_GT(f.histogramDiff, 0.5f);
    // Motion compares pixels and needs equal sizes, while histograms can be compared across sizes.
    // The smaller picture still becomes the previous one, ready for the next of its size.
    EXPECT_EQ(f.motion, 0.0f);
    EXPECT_EQ(f.cameraMotion, 0.0f);
    EXPECT_EQ(f.localMotionPeak, 0.0f);
    EXPECT_EQ(r.previous.width, 32);
    EXPECT_EQ(r.previous.height, 18);
}

TEST(TraceFeatures, FlatGreyAfterFlatGreyHasNoShiftColourOrSaturation) {
    OwnReader r;
    const Picture grey(40, 30, 128, 128, 128);
    Analyze(r, 0, grey);
    EXPECT_EQ(EstimateFrameShift(r.previous.columnSums, r.previous.columnSums, 4), 0);
    Analyze(r, 1, grey);
    const TraceFrame& f = r.result.frames[1];
    EXPECT_EQ(f.cameraMotion, 0.0f);
    EXPECT_EQ(f.colorTemp, 0.0f);
    EXPECT_EQ(f.saturation, 0.0f);
    EXPECT_EQ(f.motion, 0.0f);
}

TEST(TraceFeatures, WhiteIsFullBrightnessInTheTopBins) {
    OwnReader r;
    Analyze(r, 0, Picture(16, 16, 255, 255, 255));
    const TraceFrame& f = r.result.frames[0];
    EXPECT_FLOAT_EQ(f.brightness, 1.0f);
    EXPECT_EQ(f.colorTemp, 0.0f);
    ASSERT_EQ(r.previous.histogram.size(), 24u);
    // The histogram is three runs of eight bins. White falls in the last bin of each run, so bins
    // 7, 15 and 23 hold 1 and the others 0.
    for (size_t bin = 0; bin < 24; ++bin) EXPECT_FLOAT_EQ(r.previous.histogram[bin], bin % 8 == 7 ? 1.0f : 0.0f) << bin;
}

TEST(TraceFeatures, BlackThenWhiteIsTheLargestChangeSpreadEvenly) {
    OwnReader r;
    Analyze(r, 0, Picture(160, 90, 0, 0, 0));
    Analyze(r, 1, Picture(160, 90, 255, 255, 255));
    const TraceFrame& f = r.result.frames[1];
    EXPECT_FLOAT_EQ(f.brightness, 1.0f);
    EXPECT_FLOAT_EQ(f.brightnessDelta, 1.0f);
    EXPECT_FLOAT_EQ(f.histogramDiff, 1.0f);
    EXPECT_NEAR(f.motion, 1.5384f, 1e-4f);           // ln(1.01 / 0.01) / 3
    EXPECT_NEAR(f.localMotionPeak, 1.5384f, 1e-4f);  // every cell alike
    // Foreground mass stays at zero although motion is large, because no cell stands out from the
    // rest; the pan is zero because evenly spread cells cancel around the centre.
    EXPECT_NEAR(f.foregroundMass, 0.0f, 1e-5f);
    EXPECT_NEAR(f.spatialSpread, 0.988f, 1e-3f);
    EXPECT_NEAR(f.panX, 0.0f, 1e-6f);
    EXPECT_NEAR(f.panY, 0.0f, 1e-6f);
}

TEST(TraceFeatures, AShiftOfThreeColumnsIsCameraMotionNotPictureMotion) {
    OwnReader r;
    const Picture before = NoisePicture(160, 90, 4);
    Picture after = NoisePicture(160, 90, 5);  // new content enters on the right
    // Columns 3 to 159 of the old picture move to 0 to 156; only the last three columns keep new
    // noise.
    for (int32_t y = 0; y < 90; ++y)
        for (int32_t x = 0; x + 3 < 160; ++x) std::copy_n(before.rgba.data() + (y * 160 + x + 3) * 4, 4, after.At(x, y));
    Analyze(r, 0, before);
    // Copied now because the next call overwrites the stored sums.
    const std::vector<float> previousColumns = r.previous.columnSums;
    Analyze(r, 1, after);
    EXPECT_EQ(EstimateFrameShift(r.previous.columnSums, previousColumns, 16), 3);
    const TraceFrame& f = r.result.frames[1];
    // The diagonal is 183.58 pixels, 8 percent of it 14.69, and 3 / 14.69 gives 0.2043.
    EXPECT_NEAR(f.cameraMotion, 3.0f / (0.08f * std::sqrt(160.0f * 160.0f + 90.0f * 90.0f)), 1e-4f);
    EXPECT_NEAR(f.cameraMotion, 0.2043f, 1e-4f);
    EXPECT_LT(f.motion, 1e-6f);
}

TEST(TraceFeatures, MotionInOneCellSitsAtThatCellsCentre) {
    OwnReader r;
    Picture before(160, 90, 100, 100, 100);
    Picture after = before;
    // Cells are 40 pixels wide and 22.5 high, so stopping at row 22 keeps the change inside one
    // cell. On a scale from -1 to 1 its centre is 0.75 across and -0.75 down, so negative panY
    // means the upper half.
    after.Fill(120, 0, 160, 22, 250, 250, 250);  // cell column 3, row 0
    Analyze(r, 0, before);
    Analyze(r, 1, after);
    const TraceFrame& f = r.result.frames[1];
    EXPECT_EQ(f.cameraMotion, 0.0f);
    EXPECT_GT(f.motion, 0.0f);
    EXPECT_NEAR(f.foregroundMass, 1.0f, 1e-5f);
    EXPECT_NEAR(f.panX, 0.75f, 1e-5f);
    EXPECT_NEAR(f.panY, -0.75f, 1e-5f);
    EXPECT_NEAR(f.spatialSpread, 0.0f, 1e-5f);
}

TEST(TraceFeatures, AnIndexPastTheFramesIsIgnored) {
    OwnReader r(3);
    Analyze(r, 0, Picture(8, 8, 10, 10, 10));
    const std::vector<uint8_t> previous = r.previous.pixels;
    // With three frames the valid indices are 0 to 2. Both calls must leave the counter, the
    // previous picture and the number of frames as they were.
    Analyze(r, 3, Picture(8, 8, 200, 200, 200));
    Analyze(r, -1, Picture(8, 8, 200, 200, 200));
    EXPECT_EQ(r.framesAnalysed.load(), 1);
    EXPECT_EQ(r.previous.pixels, previous);
    EXPECT_EQ(r.result.frames.size(), 3u);
}

// A picture the sampler skipped leaves a zero record; the next picture is compared with the last picture
// measured, not with that record (which would read as a flash).
TEST(TraceFeatures, ASkippedPictureKeepsZerosAndItsTimeWithoutAFakeFlash) {
    OwnReader r;
    const Picture grey(32, 18, 128, 128, 128);
    Analyze(r, 0, grey);
    Analyze(r, 3, grey);
    for (int32_t k : {1, 2}) {
        const TraceFrame& skipped = r.result.frames[static_cast<size_t>(k)];
        EXPECT_FLOAT_EQ(skipped.time, 0.1f * static_cast<float>(k));
        EXPECT_EQ(skipped.brightness, 0.0f);
        EXPECT_EQ(skipped.motion, 0.0f);
    }
    EXPECT_EQ(r.result.frames[3].brightnessDelta, 0.0f);
    EXPECT_EQ(r.result.frames[3].histogramDiff, 0.0f);
    // Two calls give a count of 4: the counter follows the last index plus one, so skipped records
    // are included.
    EXPECT_EQ(r.framesAnalysed.load(), 4);
}

TEST(TraceFrameShift, ProfilesThatCannotBeComparedGiveNoShift) {
    const std::vector<float> ramp = {0, 1, 2, 3, 4, 5, 6, 7};
    // In turn: empty profiles, unequal lengths, a flat profile with nothing to line up, and
    // identical profiles, where zero is the true answer.
    EXPECT_EQ(EstimateFrameShift({}, {}, 4), 0);
    EXPECT_EQ(EstimateFrameShift(ramp, {0, 1, 2}, 4), 0);
    EXPECT_EQ(EstimateFrameShift(std::vector<float>(8, 2.0f), ramp, 4), 0);
    EXPECT_EQ(EstimateFrameShift(ramp, ramp, 4), 0);
}

}  // namespace
