#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/SharedRecord.h"

namespace {

struct Curves {
    std::array<float, 64> a = {};
    std::array<float, 8> b = {};
};

bool AllZero(const Curves& c) {
    return std::all_of(c.a.begin(), c.a.end(), [](float v) { return v == 0.0f; }) &&
           std::all_of(c.b.begin(), c.b.end(), [](float v) { return v == 0.0f; });
}

}  // namespace

// A holder without a record reads as zeros, and its first write gives it a record of its own.
TEST(SharedRecordTest, AnEmptyHolderReadsZerosUntilItWrites) {
    SharedRecord<Curves> record;
    EXPECT_FALSE(record.HasRecord());
    EXPECT_TRUE(AllZero(*record));
    EXPECT_EQ(record->a[63], 0.0f);
    record.Write().a[3] = 0.5f;
    EXPECT_TRUE(record.HasRecord());
    EXPECT_EQ(record.Holders(), 1);
    EXPECT_EQ(record->a[3], 0.5f);
    record.Reset();
    EXPECT_TRUE(AllZero(*record));
    const SharedRecord<Curves> other;
    EXPECT_FALSE(record.SharesWith(other)) << "two empty holders share nothing";
}

// Copies share one record; a write through either leaves the other's values as they were, and a holder
// alone writes in place (no allocation, so a writer under the engine mutex allocates only for shared
// records).
TEST(SharedRecordTest, WritingOneCopyNeverReachesTheOther) {
    struct Case {
        std::string name;
        std::function<void(SharedRecord<Curves>&)> change;
    };
    const std::vector<Case> cases = {
        {"one entry", [](SharedRecord<Curves>& r) { r.Write().a[0] = -1.0f; }},
        {"a whole array", [](SharedRecord<Curves>& r) { r.Write().b.fill(2.0f); }},
        {"a whole record", [](SharedRecord<Curves>& r) { r.Write() = Curves{}; }},
        {"reset", [](SharedRecord<Curves>& r) { r.Reset(); }},
    };
    for (const Case& c : cases) {
        SharedRecord<Curves> original;
        original.Write().a.fill(0.25f);
        original.Write().b[7] = 0.75f;
        const Curves before = *original;
        SharedRecord<Curves> copy = original;
        ASSERT_TRUE(copy.SharesWith(original)) << c.name;
        ASSERT_EQ(original.Holders(), 2) << c.name;

        c.change(copy);
        EXPECT_FALSE(copy.SharesWith(original)) << c.name;
        EXPECT_EQ(original->a, before.a) << c.name;
        EXPECT_EQ(original->b, before.b) << c.name;
        EXPECT_EQ(original.Holders(), 1) << c.name;

        const Curves* storage = &*original;
        original.Write().a[1] = 9.0f;
        EXPECT_EQ(&*original, storage) << c.name << ": a holder alone writes in place";
    }
}

// Copies of a block share its overview, gain curves and seams; writing one copy's leaves the other's
// alone; a move leaves the source without them; constructing a block keeps only the overview.
TEST(SharedRecordTest, BlockCopiesShareTheirRecords) {
    RenderBlock a;
    a.overview.Write().peaks.fill(0.5f);
    a.overview.Write().rmsLevels[5] = 0.25f;
    a.shapes.Write().deconGain.fill(0.8f);
    a.seams.Write().seamTimes[0] = 0.3f;

    RenderBlock b;
    CopyRenderBlock(b, a);
    EXPECT_TRUE(b.overview.SharesWith(a.overview));
    EXPECT_TRUE(b.shapes.SharesWith(a.shapes));
    EXPECT_TRUE(b.seams.SharesWith(a.seams));

    b.shapes.Write().deconGain[4] = 0.1f;
    b.overview.Write().peaks[9] = 1.0f;
    EXPECT_EQ(a.shapes->deconGain[4], 0.8f);
    EXPECT_EQ(a.overview->peaks[9], 0.5f);
    EXPECT_EQ(a.overview->rmsLevels[5], 0.25f);
    EXPECT_TRUE(b.seams.SharesWith(a.seams)) << "only the written record is copied";

    RenderBlock c;
    MoveRenderBlock(c, b);
    EXPECT_FALSE(b.overview.HasRecord() || b.shapes.HasRecord() || b.seams.HasRecord());
    EXPECT_EQ(c.overview->peaks[9], 1.0f);
    EXPECT_EQ(c.shapes->deconGain[4], 0.1f);

    ConstructRenderBlock(c);
    EXPECT_EQ(c.overview->peaks[9], 1.0f);
    EXPECT_FALSE(c.shapes.HasRecord() || c.seams.HasRecord());
    EXPECT_EQ(c.shapes->fillGain[0], 0.0f);

    // The point of the records: a block is small, so lists of tens of thousands copy and swap quickly.
    EXPECT_LE(sizeof(RenderBlock), 512u);
}
