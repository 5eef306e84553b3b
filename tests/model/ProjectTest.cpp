/*
 * Holds a new Project, its track groups, scenes and user shapes to literal starting values, and
 * does the same for the constant tables of event kinds and scale names. A changed default or a
 * reordered table therefore fails here and has to be changed on purpose in both places. The tests
 * build their own objects, apart from the last one, which reads the process-wide Project and
 * leaves it as it was. The fixed-size name of a track group is also filled to its limit and past
 * it.
 */
#include "model/Project.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// One checked default. Both values are doubles so that floats, integers, flags and container sizes
// fit one table; widening a float to double is exact, which lets the loop compare with plain
// equality.
struct DefaultRow {
    const char* field;
    double actual;
    double expected;
};

TEST(ProjectTest, DefaultsOfAFreshProject) {
    auto project = std::make_unique<Project>();
    const Project& p = *project;
    // Integers, flags and sizes need the double(...) cast because braces reject a narrowing
    // conversion. Fractions such as 0.2f keep their suffix: 0.2f widened to double is about
    // 0.200000003, so a plain 0.2 would not compare equal to the float field.
    const DefaultRow rows[] = {
        {"totalDuration", p.totalDuration, 30.0},
        {"fps", p.fps, 24.0},
        {"startTC", p.startTC, 0.0},
        {"maxEventDuration", p.maxEventDuration, 30.0},
        {"scaleType", double(p.scaleType), 0.0},
        {"scaleRoot", double(p.scaleRoot), 0.0},
        {"pitchShiftProb", double(p.pitchShiftProb), 0.0},
        {"freqShiftIntensity", double(p.freqShiftIntensity), 0.0},
        {"reverseProb", double(p.reverseProb), 0.0},
        {"normalizeLUFS", double(p.normalizeLUFS), 1.0},
        {"alloyAlgorithm", double(p.alloyAlgorithm), 2.0},
        {"alloyTransferDepth", p.alloyTransferDepth, 0.2f},
        {"alloyAttackGraft", p.alloyAttackGraft, 0.03f},
        {"alloyMicroPitch", p.alloyMicroPitch, 0.03f},
        {"alloyFilterBands", double(p.alloyFilterBands), 10.0},
        {"alloyBandLowHz", p.alloyBandLowHz, 200.0},
        {"alloyBandHighHz", p.alloyBandHighHz, 16000.0},
        {"events", double(p.events.size()), 0.0},
        {"results", double(p.results.size()), 0.0},
        {"stableLayerCount", double(p.stableLayerCount.load()), 0.0},
        {"listRevision", double(p.listRevision), 0.0},
        {"hasResults", double(p.hasResults), 0.0},
        {"resultsRevision", double(p.resultsRevision), 0.0},
        {"pickCounter", double(p.pickCounter), 0.0},
        {"buildCounter", double(p.buildCounter), 0.0},
        {"userShapes", double(p.userShapes.size()), 0.0},
        {"budgetMode", double(p.budgetMode), 0.0},
        {"bannedFiles", double(p.bannedFiles.size()), 0.0},
        {"bannedFileIds", double(p.bannedFileIds.size()), 0.0},
        {"scenes", double(p.scenes.size()), 0.0},
        {"likedFiles", double(p.likedFiles.size()), 0.0},
        {"likesEnabled", double(p.likesEnabled), 0.0},
        {"likedBandMeans[0]", p.likedBandMeans[0], 0.0},
        {"likedBandMeans[4]", p.likedBandMeans[4], 0.0},
        {"likedDescriptorMeans[0]", p.likedDescriptorMeans[0], 0.5},
        {"likedDescriptorMeans[2]", p.likedDescriptorMeans[2], 0.5},
        {"likedCount", double(p.likedCount), 0.0},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists all changed defaults by field
    // name.
    for (const DefaultRow& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }

    // Rows stand in index order, since groups[g] is compared with p.trackGroups[g]. More rows than
    // kTrackGroupCount would not compile.
    const struct {
        const char* name;
        float targetLUFS;
    } groups[kTrackGroupCount] = {{"BG", -48.0f}, {"FX A", -16.0f}, {"FX B", -25.0f}};
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(p.trackGroups[g].name.view(), groups[g].name);
        EXPECT_EQ(p.trackGroups[g].trackCount, 8);
        EXPECT_TRUE(p.trackGroups[g].stereo);
        EXPECT_EQ(p.trackGroups[g].targetLUFS, groups[g].targetLUFS);
        EXPECT_EQ(p.trackGroups[g].usedTracks, 0);
    }

    // The mutex starts unlocked.
    Project& mutableProject = *project;
    // A successful try_lock also takes the mutex, so it must be released before the Project is
    // destroyed. ASSERT leaves the test on failure, which keeps unlock from running on a mutex
    // this thread does not hold.
    ASSERT_TRUE(mutableProject.mutex.try_lock());
    mutableProject.mutex.unlock();
}

TEST(ProjectTest, KindTable) {
    // The lookup tables are indexed by kind, so a row's position has to equal its constant. Fill,
    // for example, stands at index 3 and expects duration 8, spread 0.1 and group 0.
    const struct {
        int32_t kind;
        const char* name;
        float duration;
        float spread;
        int32_t group;
    } kinds[] = {
        {kKindSpot, "Spot", 1.5f, 0.0f, 1},    {kKindBloom, "Bloom", 4.0f, 0.3f, 2},
        {kKindContour, "Contour", 4.0f, 0.3f, 2}, {kKindFill, "Fill", 8.0f, 0.1f, 0},
        {kKindScatter, "Scatter", 4.0f, 0.5f, 1}, {kKindClip, "Clip", 2.0f, 0.0f, 1},
        {kKindBed, "Bed", 8.0f, 0.0f, 0},
    };
    // Fatal on purpose: the loop runs to kKindCount and would read past the end of kinds if a kind
    // were added without a row here.
    ASSERT_EQ(std::size(kinds), static_cast<std::size_t>(kKindCount));
    for (int32_t i = 0; i < kKindCount; ++i) {
        SCOPED_TRACE(kinds[i].name);
        EXPECT_EQ(kinds[i].kind, i);
        EXPECT_STREQ(kKindNames[i], kinds[i].name);
        EXPECT_EQ(kKindDefaultDurations[i], kinds[i].duration);
        EXPECT_EQ(kKindDefaultSpreads[i], kinds[i].spread);
        EXPECT_EQ(kKindGroups[i], kinds[i].group);
    }
    // The first entry and two later ones are sampled. The indices are written as a one-based
    // position minus one, so the tenth name sits at index 9.
    EXPECT_STREQ(kScaleNames[0], "Major");
    EXPECT_STREQ(kScaleNames[10 - 1], "Chromatic");
    EXPECT_STREQ(kScaleNames[16 - 1], "Power (1-5)");
}

TEST(ProjectTest, TrackGroupNameOf31CharactersIsStoredWhole) {
    // The name holds 31 characters plus a terminator at index 31. SetWhole must accept a text that
    // just fits and report success.
    TrackGroup group;
    const std::string name(31, 'g');
    ASSERT_TRUE(group.name.SetWhole(name));
    EXPECT_EQ(group.name.view(), name);
    EXPECT_EQ(group.name.data()[31], '\0');

    // Set shortens instead of refusing: of 40 characters the first 31 stay, and the terminator
    // remains at index 31.
    group.name.Set(std::string(40, 'h'));
    EXPECT_EQ(group.name.view(), std::string(31, 'h'));
    EXPECT_EQ(group.name.data()[31], '\0');
}

TEST(ProjectTest, DefaultSceneAndUserShapeAreAllZero) {
    // A const object without an initialiser compiles only when its type supplies the defaults
    // itself, so this line already guards against members left uninitialised.
    const Scene scene;
    EXPECT_TRUE(scene.name.empty());
    EXPECT_TRUE(scene.keywords.empty());
    EXPECT_EQ(scene.inTime, 0.0f);
    EXPECT_EQ(scene.outTime, 0.0f);

    const UserShape shape;
    EXPECT_TRUE(shape.name.empty());
    EXPECT_TRUE(shape.keywords.empty());
    EXPECT_EQ(shape.defaultDuration, 0.0f);
    EXPECT_EQ(shape.intensityScale, 0.0f);
    // ASSERT stops at the first non-zero point, whose index is printed, instead of reporting the
    // whole curve.
    for (int32_t i = 0; i < kCurvePoints; ++i) {
        ASSERT_EQ(shape.weight[i], 0.0f) << i;
        ASSERT_EQ(shape.intensity[i], 0.0f) << i;
    }
}

TEST(ProjectTest, ProcessWideProjectExistsBeforeFirstUseAndIsOneObject) {
    // Comparing addresses shows that repeated calls hand out the same object, not equal copies.
    Project& first = GetProject();
    EXPECT_EQ(&first, &GetProject());
    // Constructed during static initialisation with the defaults (no test changes the global).
    EXPECT_EQ(first.totalDuration, 30.0f);
    EXPECT_EQ(first.trackGroups[kGroupFxB].name.view(), "FX B");
}

}  // namespace
