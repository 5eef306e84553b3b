/*
 * Checks a gain curve whose copies share one record of values until one of them is written. A
 * write through a shared curve first makes its own record, while a sole holder writes in place. A
 * curve without a record reads as zeros, and a moved-from curve is left in that state. The later
 * tests carry these rules over to whole layers, to the render stamp, and to a thread that reads
 * its copy while the owner keeps writing.
 */
#include "model/GainCurve.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "model/LayerResult.h"
#include "model/LayerStamp.h"

namespace {

using Curve = GainCurve<32>;

// Gives each point its own value, so a misplaced point is noticed. The same start always gives the
// same bits, which makes exact comparison possible.
Curve::Array Ramp(float from) {
    Curve::Array values{};
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = from + 0.01f * static_cast<float>(k);
    return values;
}

void ExpectValues(const Curve& curve, const Curve::Array& values, const char* what) {
    for (std::size_t k = 0; k < values.size(); ++k) ASSERT_EQ(curve[k], values[k]) << what << " [" << k << "]";
}

TEST(GainCurveTest, AnEmptyCurveReadsZerosEverywhere) {
    const Curve empty;
    EXPECT_FALSE(empty.HasRecord());
    static_assert(Curve::size() == 32);
    ExpectValues(empty, Curve::Array{}, "[]");
    // data() has to point at 32 readable zeros even though the curve holds no record.
    for (std::size_t k = 0; k < Curve::size(); ++k) EXPECT_EQ(empty.data()[k], 0.0f);
    int count = 0;
    for (const float v : empty) {
        EXPECT_EQ(v, 0.0f);
        ++count;
    }
    EXPECT_EQ(count, 32);
    const std::array<float, 32>& values = empty;
    // Equal addresses show that the conversion to std::array refers to the curve's values and
    // makes no temporary copy.
    EXPECT_EQ(&values, &empty.Values());
}

// Every way of writing, applied to one of two copies: the other keeps its values and its record.
TEST(GainCurveTest, AWriteThroughOneCopyLeavesTheOtherUnchanged) {
    // Writing one point of a shared curve must carry over the other 31, so the expected result is
    // the ramp with only point 5 changed.
    Curve::Array pointFive = Ramp(1.0f);
    pointFive[5] = 9.0f;
    Curve::Array filled{};
    filled.fill(0.75f);
    struct Writer {
        const char* name;
        std::function<void(Curve&)> write;
        Curve::Array want;
    };
    const Writer writers[] = {
        {"Write()[i]", [](Curve& c) { c.Write()[5] = 9.0f; }, pointFive},
        {"assign an array", [](Curve& c) { c = Ramp(2.0f); }, Ramp(2.0f)},
        {"fill", [](Curve& c) { c.fill(0.75f); }, filled},
        {"Reset", [](Curve& c) { c.Reset(); }, Curve::Array{}},
        {"assign another curve", [](Curve& c) { c = Curve(Ramp(3.0f)); }, Ramp(3.0f)},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        // Written from either side of the copy: the copy, then the original.
        for (const bool writeOriginal : {false, true}) {
            Curve original(Ramp(1.0f));
            Curve copy = original;
            // The test means something only if the two share a record before the write, so it
            // stops here if they do not.
            ASSERT_TRUE(copy.SharesWith(original));
            Curve& written = writeOriginal ? original : copy;
            const Curve& kept = writeOriginal ? copy : original;
            w.write(written);
            // The untouched side is checked for its values too, since separate records alone would
            // not prove that it kept them.
            EXPECT_FALSE(kept.SharesWith(written));
            ExpectValues(kept, Ramp(1.0f), "kept");
            ExpectValues(written, w.want, "written");
        }
    }
}

TEST(GainCurveTest, TheOnlyHolderWritesInPlace) {
    Curve curve;
    // The address identifies the record: the same address later means a write in place, another
    // one means a copy was made.
    float* first = curve.Write().data();
    first[3] = 0.5f;
    EXPECT_EQ(curve.Write().data(), first) << "no copy for the only holder";
    curve = Ramp(0.0f);
    curve.fill(0.25f);
    // Assigning an array and filling both reuse the existing record as long as nobody else holds
    // it.
    EXPECT_EQ(curve.data(), first);
    {
        // The inner block limits the reader's life. While it exists, a write has to move curve to
        // a new record, and the reader keeps 0.25.
        const Curve reader = curve;
        curve.Write()[0] = 1.0f;  // shared: copied first
        EXPECT_NE(curve.data(), first);
        EXPECT_EQ(reader[0], 0.25f);
    }
    const float* second = curve.data();
    curve.Write()[1] = 1.0f;  // the reader let go: alone again
    EXPECT_EQ(curve.data(), second);
}

// Equality compares the values' bits, whichever records hold them.
TEST(GainCurveTest, EqualityIsByTheValuesBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Curve::Array negativeZero{};
    // Negative zero equals zero as a float but has its sign bit set, so a comparison by bits tells
    // them apart.
    negativeZero[7] = -0.0f;
    Curve::Array withNan = Ramp(0.5f);
    withNan[2] = nan;
    Curve::Array otherPoint = Ramp(0.5f);
    // The value here is about 0.81, where neighbouring floats lie about 6e-8 apart, so adding 1e-6
    // does change the bits.
    otherPoint[31] += 1e-6f;
    struct Case {
        const char* name;
        Curve a;
        Curve b;
        bool equal;
    };
    const Curve shared(Ramp(0.5f));
    const Case cases[] = {
        {"both empty", Curve(), Curve(), true},
        {"empty and a record of zeros", Curve(), Curve(Curve::Array{}), true},
        {"empty and a negative zero", Curve(), Curve(negativeZero), false},
        {"one record", shared, shared, true},
        {"equal values in two records", Curve(Ramp(0.5f)), Curve(Ramp(0.5f)), true},
        {"the last point differs", Curve(Ramp(0.5f)), Curve(otherPoint), false},
        {"a NaN equals itself", Curve(withNan), Curve(withNan), true},
        {"a NaN and a number", Curve(withNan), Curve(Ramp(0.5f)), false},
    };
    for (const Case& c : cases) {
        // Each pair is compared in both orders, against a plain array and with !=, and all four
        // must agree with the row. NaN equals itself here, unlike in float comparison.
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
        EXPECT_EQ(c.a == c.b.Values(), c.equal) << c.name << " (against an array)";
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    }
}

TEST(GainCurveTest, MoveHandsTheRecordOverAndLeavesZeros) {
    Curve source(Ramp(1.0f));
    const float* record = source.data();
    Curve target(std::move(source));
    EXPECT_EQ(target.data(), record);
    // The moved-from curve is not left unspecified: it has no record and can still be read as
    // zeros.
    EXPECT_FALSE(source.HasRecord());
    ExpectValues(source, Curve::Array{}, "moved from");

    Curve assigned(Ramp(2.0f));
    // The target already has a record of its own, which it gives up for the one it takes over.
    assigned = std::move(target);
    EXPECT_EQ(assigned.data(), record);
    EXPECT_FALSE(target.HasRecord());
    ExpectValues(assigned, Ramp(1.0f), "moved to");
}

TEST(GainCurveTest, ALayerCopySharesItsCurvesAndAMoveTakesThem) {
    // The 256 floats of intGain alone take 1024 bytes, so this fails to compile if the curves are
    // ever stored inside the layer again.
    static_assert(sizeof(LayerResult) < 1024);
    LayerResult layer;
    layer.startTime = 2.5f;
    layer.hasIntGain = true;
    layer.intGain.fill(0.5f);
    layer.fillGain.Write()[127] = 1.5f;
    layer.deconGain = Ramp(0.25f);
    layer.alloyCurveA.Write()[0] = 0.125f;
    layer.alloyCurveB.Write()[31] = 0.875f;

    LayerResult copy = layer;
    EXPECT_TRUE(copy.intGain.SharesWith(layer.intGain));
    EXPECT_TRUE(copy.fillGain.SharesWith(layer.fillGain));
    EXPECT_TRUE(copy.deconGain.SharesWith(layer.deconGain));
    EXPECT_TRUE(copy.alloyCurveA.SharesWith(layer.alloyCurveA));
    EXPECT_TRUE(copy.alloyCurveB.SharesWith(layer.alloyCurveB));
    // Only the written curve separates from the original; the value in layer must stay as the ramp
    // made it.
    copy.deconGain.Write()[4] = 1.0f;
    EXPECT_EQ(layer.deconGain[4], Ramp(0.25f)[4]);

    // The id and the record's address are noted before the move, to be compared with both the
    // target and the source afterwards.
    const int32_t id = layer.id;
    const float* intGain = layer.intGain.data();
    const LayerResult target(std::move(layer));
    EXPECT_EQ(target.id, id);
    EXPECT_EQ(target.startTime, 2.5f);
    EXPECT_TRUE(target.hasIntGain);
    EXPECT_EQ(target.intGain.data(), intGain) << "moved, not copied";
    EXPECT_EQ(target.intGain[255], 0.5f);
    EXPECT_EQ(target.fillGain[127], 1.5f);
    ExpectValues(target.deconGain, Ramp(0.25f), "decon");
    EXPECT_EQ(target.alloyCurveA[0], 0.125f);
    EXPECT_EQ(target.alloyCurveB[31], 0.875f);
    // The source keeps its id and plain fields; its curves read zeros.
    EXPECT_EQ(layer.id, id);
    EXPECT_EQ(layer.startTime, 2.5f);
    EXPECT_TRUE(layer.hasIntGain);
    // All five curves must have handed over their records. A curve member that is copied in the
    // move instead would still hold one here.
    for (const bool held : {layer.intGain.HasRecord(), layer.fillGain.HasRecord(), layer.deconGain.HasRecord(),
                            layer.alloyCurveA.HasRecord(), layer.alloyCurveB.HasRecord()}) {
        EXPECT_FALSE(held);
    }
    EXPECT_EQ(layer.intGain[255], 0.0f);
}

// The render stamp and the render-input comparison read a curve's values, never the record that holds them.
TEST(GainCurveTest, RenderStampsReadTheValues) {
    // alloyCurveB is left without a record, so the rows below can set an empty curve against one
    // that holds zeros.
    LayerResult base;
    base.procMode = 3;
    base.hasIntGain = true;
    base.hasFillGain = true;
    base.hasAlloyCurves = true;
    base.intGain.fill(0.5f);
    base.fillGain.fill(0.25f);
    base.alloyCurveA = Ramp(0.1f);
    struct Case {
        const char* name;
        std::function<void(LayerResult&)> change;
        bool same;
    };
    // Rows marked true change at most which record holds the values. Rows marked false change the
    // bits of a single point, and a negative zero counts as such a change.
    const Case cases[] = {
        {"a copy", [](LayerResult&) {}, true},
        {"the same values in new records",
         [](LayerResult& l) {
             l.intGain = GainCurve<256>(l.intGain.Values());
             l.fillGain = GainCurve<128>(l.fillGain.Values());
             l.alloyCurveA = Curve(l.alloyCurveA.Values());
         },
         true},
        {"an empty curve for a record of zeros", [](LayerResult& l) { l.alloyCurveB = Curve::Array{}; }, true},
        {"a negative zero", [](LayerResult& l) { l.alloyCurveB.Write()[9] = -0.0f; }, false},
        {"one intensity point", [](LayerResult& l) { l.intGain.Write()[200] = 0.75f; }, false},
        {"one fill point", [](LayerResult& l) { l.fillGain.Write()[0] = 0.75f; }, false},
        {"one weight point", [](LayerResult& l) { l.alloyCurveA.Write()[31] = 0.0f; }, false},
    };
    for (const Case& c : cases) {
        // The copy shares its records with base. The changes go through copy on write, so base
        // stays the same for each row.
        LayerResult changed = base;
        c.change(changed);
        EXPECT_EQ(SameRenderInputs(base, changed), c.same) << c.name;
        // The stamp has to agree with SameRenderInputs on each row, so a change to what one of
        // them reads must be made in the other too.
        EXPECT_EQ(LayerRenderStamp(base) == LayerRenderStamp(changed), c.same) << c.name;
    }
}

// A render job reads its copy of a layer on another thread while the owner keeps writing the layer's curve:
// the job sees the values of its copy throughout.
TEST(GainCurveTest, AReaderOnAnotherThreadKeepsTheValuesOfItsCopy) {
    GainCurve<256> owned;
    owned.fill(0.5f);
    for (int round = 0; round < 20; ++round) {
        GainCurve<256> job = owned;
        // Round 0 expects 0.5 and round 1 expects 1, the fill of the round before. The owner then
        // writes only values of round + 1 or more, so any write that reached the job's copy would
        // count as a mismatch.
        const float expected = job[0];
        std::atomic<bool> done{false};
        std::atomic<int> mismatches{0};
        // The thread takes job by reference, so no further copy is made and the record has just
        // the two holders.
        std::thread reader([&job, expected, &done, &mismatches] {
            while (!done.load(std::memory_order_acquire)) {
                for (const float v : job) {
                    if (v != expected) mismatches.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
        // The first write of a round finds the record shared with job and copies it; the writes
        // after it go to the owner's new record.
        for (int k = 0; k < 50; ++k) owned.Write()[static_cast<std::size_t>(k)] = static_cast<float>(round + k + 1);
        owned.fill(static_cast<float>(round + 1));
        // The release store pairs with the acquire load in the reader's loop and ends it after the
        // pass in progress.
        done.store(true, std::memory_order_release);
        // The join must come before job goes out of scope at the end of the round, and it makes
        // the count of mismatches final.
        reader.join();
        EXPECT_EQ(mismatches.load(), 0) << round;
        EXPECT_EQ(owned[0], static_cast<float>(round + 1));
    }
}

}  // namespace
