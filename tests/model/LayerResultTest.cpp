/*
 * Checks what a new LayerResult holds and how its id and the data it owns travel through copies,
 * assignments and moves. Ids come from one process-wide sequence that layer construction and
 * NextLayerId share, while a copy keeps its source's id until the caller draws a fresh one. Id
 * tests therefore compare with ids drawn a moment earlier, and exact numbers are expected only in
 * a process of its own. The move tests fill one layer and then check both ends with the same two
 * helpers, once for construction and once for assignment.
 */
#include "model/LayerResult.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// A growing std::vector moves its elements only if their move constructor cannot throw; copyable
// elements are otherwise copied. A member that broke this would turn each growth of a vector of
// layers into copies of their strings, chunks and histories, so the build stops instead.
static_assert(std::is_nothrow_move_constructible_v<LayerResult>);

// Floats, integers and flags share one table by being widened to double, which holds float and
// 32-bit integer values exactly.
struct DefaultRow {
    const char* field;
    double actual;
    double expected;
};

TEST(LayerResultTest, DefaultsOfANewLayer) {
    const LayerResult l;
    // Expected fractions are written as floats on purpose. 0.01f widened to double is not the
    // double 0.01, so a row with plain 0.01 would fail the exact comparison even with the right
    // default.
    const DefaultRow rows[] = {
        {"sourceOffset", l.sourceOffset, 0},
        {"sourceDuration", l.sourceDuration, 0},
        {"startTime", l.startTime, 0},
        {"duration", l.duration, 0},
        {"weight", l.weight, 0},
        {"eventIdx", double(l.eventIdx), 0},
        {"track", double(l.track), 0},
        {"group", double(l.group), 0},
        {"groupTrack", double(l.groupTrack), 0},
        {"procMode", double(l.procMode), 0},
        {"fadeIn", l.fadeIn, 0.01f},
        {"fadeOut", l.fadeOut, 0.05f},
        {"transient", l.transient, 0.3f},
        {"audioSyncOffset", l.audioSyncOffset, 0},
        {"renderFlag", double(l.renderFlag), 0},
        {"stereo", double(l.stereo), 0},
        {"muted", double(l.muted), 0},
        {"placeholder", double(l.placeholder), 0},
        {"unreadable", double(l.unreadable), 0},
        {"layerGain", l.layerGain, 1},
        {"userVolume", l.userVolume, 1},
        {"normGain", l.normGain, 1},
        {"hasFillGain", double(l.hasFillGain), 0},
        {"hasDeconGain", double(l.hasDeconGain), 0},
        {"deconOffset", l.deconOffset, 0},
        {"hasIntGain", double(l.hasIntGain), 0},
        {"hasEqGains", double(l.hasEqGains), 0},
        {"pitchShift", l.pitchShift, 0},
        {"pitchVarShift", l.pitchVarShift, 0},
        {"detectedF0", l.detectedF0, 0},
        {"detectedNote", double(l.detectedNote), -1},
        {"detectedCents", l.detectedCents, 0},
        {"detectedConfidence", l.detectedConfidence, 0},
        {"scaleSnap", l.scaleSnap, 0},
        {"fillLoop", double(l.fillLoop), 0},
        {"hasAlloyCurves", double(l.hasAlloyCurves), 0},
        {"alloyMorph", l.alloyMorph, 1},
        {"alloyAlgo", double(l.alloyAlgo), 2},
        {"alloyTransferDepth", l.alloyTransferDepth, 0.2f},
        {"alloyAttackGraft", l.alloyAttackGraft, 0.03f},
        {"alloyMicroPitch", l.alloyMicroPitch, 0.03f},
        {"alloyFilterBands", double(l.alloyFilterBands), 10},
        {"historyIndex", double(l.historyIndex), -1},
        {"fillChunks", double(l.fillChunks.size()), 0},
        {"history", double(l.history.size()), 0},
    };
    // A failed EXPECT lets the loop go on, so one run names each field with a wrong default.
    for (const DefaultRow& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    EXPECT_TRUE(l.name.empty() && l.filepath.empty() && l.fileId.empty());
    EXPECT_TRUE(l.alloyMid.filepath.empty() && l.alloyHigh.name.empty() && l.alloyEnv.fileId.empty());
    for (float g : l.eqGains) EXPECT_EQ(g, 1.0f);
    for (float v : l.bandProfile) EXPECT_EQ(v, 0.0f);
    // ASSERT ends the test at the first wrong element, where EXPECT would report a failure for
    // each element of the curve.
    for (float v : l.fillGain) ASSERT_EQ(v, 0.0f);
    for (float v : l.deconGain) ASSERT_EQ(v, 0.0f);
    for (float v : l.intGain) ASSERT_EQ(v, 0.0f);
}

TEST(LayerResultTest, FirstLayerOfTheProcessGetsIdOne) {
    // Runs in a freshly started copy of the test program, where no layer has been made yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process hands its verdict back as an exit code: 0 only if the first two layers got
    // ids 1 and 2. _Exit leaves at once, without running destructors or exit handlers that could
    // change the outcome.
    EXPECT_EXIT(
        {
            const LayerResult first;
            const LayerResult second;
            std::_Exit(first.id == 1 && second.id == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LayerResultTest, ConsecutiveLayersGetConsecutiveIds) {
    const LayerResult a;
    const LayerResult b;
    EXPECT_EQ(b.id, a.id + 1);
    // The direct call uses up a number of the same sequence. If a has id 10, b has 11, this call
    // returns 12 and c gets 13, which is b + 2. The exact steps hold only while no other thread
    // makes layers.
    EXPECT_EQ(NextLayerId(), b.id + 1);
    const LayerResult c;
    EXPECT_EQ(c.id, b.id + 2);
}

TEST(LayerResultTest, CopyKeepsTheIdAndAssignmentReplacesIt) {
    LayerResult source;
    source.name = "Door 1";
    source.fillChunks = {{1, 2, 3}};
    source.history.push_back({"Old", "/old.wav", "00000000000000aa", 1, 2, 0.1f, 0.2f, 0.3f});

    const LayerResult copy(source);
    EXPECT_EQ(copy.id, source.id);
    EXPECT_EQ(copy.name, "Door 1");
    ASSERT_EQ(copy.history.size(), 1u);
    EXPECT_EQ(copy.history[0].filepath, "/old.wav");

    LayerResult other;
    // The ids must differ beforehand, or their equality after the assignment would prove nothing.
    ASSERT_NE(other.id, source.id);
    other = source;
    EXPECT_EQ(other.id, source.id);
    EXPECT_EQ(other.fillChunks.size(), 1u);
    // The assigned layer owns its history: changing an entry there must not reach the source.
    other.history[0].name = "changed";
    EXPECT_EQ(source.history[0].name, "Old");

    // Turning a copy into a separate layer draws a fresh id.
    LayerResult separate(source);
    // Until this line separate shares its id with source, copy and other. The new id is greater
    // because the sequence only counts up.
    separate.id = NextLayerId();
    EXPECT_GT(separate.id, other.id);
}

// Strings, vectors, alloy sources and a gain curve are all given contents, so that a move which
// forgets one of them is noticed at one end or the other.
LayerResult MakeFilledLayer() {
    LayerResult l;
    l.name = "A name long enough to live on the heap, not in the small buffer";
    l.filepath = "/sounds/door.wav";
    l.fileId = "0123456789abcdef";
    l.startTime = 4.5f;
    // Element 7 is the marker that both helpers read: 0.25 in the target, 0 in the emptied source.
    l.intGain.Write()[7] = 0.25f;
    l.fillChunks = {{0, 480, 0}, {960, 480, 64}};
    // The fourth value is the duration. The emptied source must still show this 2.0, although its
    // three texts are gone.
    l.alloyMid = {"/mid.wav", "00000000000000m1", 1.0f, 2.0f, "Mid"};
    l.alloyHigh = {"/high.wav", "00000000000000h1", 0.5f, 1.5f, "High"};
    l.alloyEnv = {"/env.wav", "00000000000000e1", 0.0f, 3.0f, "Env"};
    l.history.push_back({"Earlier", "/earlier.wav", "", 0, 1, 0.01f, 0.05f, 0});
    l.historyIndex = 0;
    return l;
}

// The id stays in the source as well, so after a move both layers carry the same one. An emptied
// layer that is to be used again as a separate layer needs a new id first.
void ExpectEmptiedSource(const LayerResult& s, int32_t id) {
    EXPECT_EQ(s.id, id);
    EXPECT_TRUE(s.name.empty());
    EXPECT_TRUE(s.filepath.empty());
    EXPECT_TRUE(s.fileId.empty());
    EXPECT_TRUE(s.fillChunks.empty());
    EXPECT_TRUE(s.history.empty());
    for (const AlloySource* a : {&s.alloyMid, &s.alloyHigh, &s.alloyEnv}) {
        EXPECT_TRUE(a->filepath.empty());
        EXPECT_TRUE(a->fileId.empty());
        EXPECT_TRUE(a->name.empty());
    }
    // The gain curves went with the move: the source reads zeros.
    EXPECT_FALSE(s.intGain.HasRecord());
    EXPECT_EQ(s.intGain[7], 0.0f);
    // Plain fields stay as they were.
    EXPECT_EQ(s.startTime, 4.5f);
    EXPECT_EQ(s.alloyMid.duration, 2.0f);
}

void ExpectMovedTarget(const LayerResult& t, int32_t id) {
    EXPECT_EQ(t.id, id);
    EXPECT_EQ(t.name, "A name long enough to live on the heap, not in the small buffer");
    EXPECT_EQ(t.filepath, "/sounds/door.wav");
    EXPECT_EQ(t.intGain[7], 0.25f);
    // The size is asserted because the next line reads element 1. Inside a helper, a failed ASSERT
    // leaves only the helper, and the calling test goes on.
    ASSERT_EQ(t.fillChunks.size(), 2u);
    EXPECT_EQ(t.fillChunks[1].x, 64);
    EXPECT_EQ(t.alloyHigh.name, "High");
    EXPECT_EQ(t.alloyEnv.fileId, "00000000000000e1");
    ASSERT_EQ(t.history.size(), 1u);
    EXPECT_EQ(t.historyIndex, 0);
}

TEST(LayerResultTest, MoveLeavesTheSourceEmpty) {
    {
        LayerResult source = MakeFilledLayer();
        // The id is read before the move and passed to both helpers, since target and source are
        // each expected to hold it.
        const int32_t id = source.id;
        const LayerResult target(std::move(source));
        ExpectMovedTarget(target, id);
        ExpectEmptiedSource(source, id);
    }
    {
        LayerResult source = MakeFilledLayer();
        const int32_t id = source.id;
        source.fileId = "y";  // a short text lives in the string's own buffer, where a move may leave it
        LayerResult target;
        // The target starts with five entries of its own. Move assignment has to replace them,
        // leaving one entry and not six.
        target.history.resize(5);
        target = std::move(source);
        // This text is checked here and not in the shared helper, because the two blocks move
        // different file ids.
        EXPECT_EQ(target.fileId, "y");
        ExpectMovedTarget(target, id);
        ExpectEmptiedSource(source, id);
    }
}

TEST(LayerResultTest, IdsAreUniqueAcrossTwoThreads) {
    constexpr int32_t kPerThread = 100000;
    // Each thread fills a vector of its own, sized beforehand, so the source of ids is the only
    // thing they contend for.
    std::vector<int32_t> first(kPerThread);
    std::vector<int32_t> second(kPerThread);
    auto make = [](std::vector<int32_t>& ids) {
        for (int32_t& id : ids) {
            const LayerResult layer;
            id = layer.id;
        }
    };
    // std::thread copies its arguments, and a copy could not bind to the lambda's non-const
    // reference. std::ref passes the vector itself, which must outlive the thread; the joins below
    // see to that.
    std::thread a(make, std::ref(first));
    std::thread b(make, std::ref(second));
    a.join();
    b.join();

    // Each thread sees its ids increase; together no id appears twice.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
    std::vector<int32_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end());
    // Sorting puts equal ids side by side, so finding no adjacent pair means that no id was given
    // twice.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // With duplicates ruled out, 200000 ids that span exactly 200000 numbers leave no gap:
    // starting at 50, the last would be 200049. This counts on no other thread drawing ids
    // meanwhile.
    EXPECT_EQ(all.back() - all.front() + 1, 2 * kPerThread) << "no id was skipped";
}

}  // namespace
