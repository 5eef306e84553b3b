// Background events of scenes.

#include "model/Scenes.h"

#include <gtest/gtest.h>

#include "model/EditingFixtures.h"

using namespace editing_test;

namespace {

// Gives the tests two scenes they address by index: 0 runs from 10 to 25 with keywords, 1 starts
// and ends at 30 without any.
class ScenesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProject(p);
        Scene kitchen;
        kitchen.name.Set("Kitchen");
        kitchen.inTime = 10.0f;
        kitchen.outTime = 25.0f;
        kitchen.keywords.Set("fridge hum");
        p.scenes.push_back(kitchen);
        Scene empty;  // no keywords, zero length
        empty.name.Set("Cut");
        empty.inTime = 30.0f;
        empty.outTime = 30.0f;
        p.scenes.push_back(empty);
    }
    Project p;
};

}  // namespace

TEST_F(ScenesTest, BedSpansItsSceneLockedAndWithoutFiles) {
    // Switched off so that the stereo check below shows the bed copying the setting of the BG
    // group; a track group starts with stereo on.
    p.trackGroups[kGroupBG].stereo = false;
    const int32_t index = AddSceneBedEvent(p, 0);
    ASSERT_EQ(index, 0);
    const Event& bed = p.events[0];
    EXPECT_EQ(bed.shape, kKindBed);
    EXPECT_FLOAT_EQ(bed.time, 10.0f);
    // The scene's length: 25 - 10 = 15.
    EXPECT_FLOAT_EQ(bed.duration, 15.0f);
    EXPECT_FLOAT_EQ(bed.syncOffset, 0.0f);
    EXPECT_FLOAT_EQ(bed.weightCenter, 0.5f);
    EXPECT_EQ(bed.intensityMode, 2);
    // One inner point stands for each flat curve, 0.5 for weight and 1.0 for intensity.
    EXPECT_FLOAT_EQ(bed.weight[100], 0.5f);
    EXPECT_FLOAT_EQ(bed.intensity[200], 1.0f);
    EXPECT_FALSE(bed.stereo);
    EXPECT_EQ(bed.sceneLink, 0);
    EXPECT_TRUE(bed.sceneFill);
    EXPECT_EQ(bed.sceneCrossfade, 1);
    EXPECT_TRUE(bed.locked);
    EXPECT_EQ(bed.folder.view(), "Kitchen");
    EXPECT_TRUE(bed.pinnedFiles.empty());
    // The scene does have keywords, yet a bed leaves them out; the fill in the next test copies
    // them.
    EXPECT_TRUE(bed.keywords.empty());
}

TEST_F(ScenesTest, FillTakesTheScenesKeywordsAndStaysUnlocked) {
    const int32_t index = AddSceneFillEvent(p, 0);
    ASSERT_EQ(index, 0);
    const Event& fill = p.events[0];
    EXPECT_EQ(fill.shape, kKindFill);
    EXPECT_FLOAT_EQ(fill.time, 10.0f);
    EXPECT_FLOAT_EQ(fill.duration, 15.0f);
    EXPECT_EQ(fill.intensityMode, 1);
    EXPECT_FLOAT_EQ(fill.intensity[0], 1.0f);
    EXPECT_FLOAT_EQ(fill.weightCenter, 0.5f);
    EXPECT_EQ(fill.keywords.view(), "fridge hum");
    EXPECT_EQ(fill.folder.view(), "Kitchen");
    EXPECT_TRUE(fill.sceneFill);
    EXPECT_EQ(fill.sceneLink, 0);
    EXPECT_FALSE(fill.locked);
}

TEST_F(ScenesTest, ZeroLengthSceneWithoutKeywordsAndBadIndices) {
    // The return value is the index of the new event, so the second call gives 1. A scene of zero
    // length is accepted and yields an event of duration 0.
    EXPECT_EQ(AddSceneFillEvent(p, 1), 0);
    EXPECT_EQ(AddSceneBedEvent(p, 1), 1);
    for (const Event& e : p.events) {
        EXPECT_FLOAT_EQ(e.duration, 0.0f);
        EXPECT_TRUE(e.keywords.empty());
    }
    // With two scenes, 2 is the first index past the end. Both bad calls return -1 and must add
    // nothing, hence the size of 2 afterwards.
    EXPECT_EQ(AddSceneBedEvent(p, 2), -1);
    EXPECT_EQ(AddSceneFillEvent(p, -1), -1);
    EXPECT_EQ(p.events.size(), 2u);
}

TEST_F(ScenesTest, RenamingCarriesTheBackgroundsAlongAndCutsLongNames) {
    AddSceneBedEvent(p, 0);
    AddSceneFillEvent(p, 0);
    AddSceneFillEvent(p, 1);
    const int32_t linked = AddEvent(p, 12.0f, kKindSpot, 0.5f);  // linked, but not a background
    // The link alone must not make the event follow a rename: sceneFill is left unset here, and
    // the folder "Hits" has to stay.
    p.events[static_cast<size_t>(linked)].sceneLink = 0;
    p.events[static_cast<size_t>(linked)].folder.Set("Hits");

    // Scene names keep at most 63 characters, so 7 of these 70 are cut. The folders must carry the
    // same shortened text as the scene.
    const std::string longName(70, 'n');
    RenameScene(p, 0, longName.c_str());
    EXPECT_EQ(p.scenes[0].name.view(), longName.substr(0, 63));
    EXPECT_EQ(p.events[0].folder.view(), longName.substr(0, 63));
    EXPECT_EQ(p.events[1].folder.view(), longName.substr(0, 63));
    // This fill belongs to scene 1, so renaming scene 0 must not touch it.
    EXPECT_EQ(p.events[2].folder.view(), "Cut");
    EXPECT_EQ(p.events[3].folder.view(), "Hits");

    // A null name and an index past the end are both ignored, leaving the earlier name in place.
    RenameScene(p, 0, nullptr);
    RenameScene(p, 5, "Other");
    EXPECT_EQ(p.scenes[0].name.view(), longName.substr(0, 63));
}
