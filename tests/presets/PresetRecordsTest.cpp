// Writing a recipe into an event and making one from an event.

#include <string>

#include <gtest/gtest.h>

#include "library/FileIdentity.h"
#include "model/Event.h"
#include "presets/PresetRecords.h"
#include "tests/support/TempDir.h"

namespace {

// Checks the two directions between recipes and events: ApplyPresetToEvent writes a recipe over an
// existing event, and MakePresetFromEvent reads a recipe out of one. Most tests start from this
// locked Clip, whose time, gain, folder, file and offset differ from what the recipes carry, so a
// kept value can be told from an overwritten one. The pin test instead uses real files and the
// shared identity cache.
Event LockedClip() {
    Event event;
    event.time = 7.5f;
    event.gain = 0.6f;
    event.hero = true;
    event.shape = 5;
    event.locked = true;
    event.folder.Set("Doors");
    event.pinnedFile.Set("/snd/own.wav");
    event.pinnedFileId = "00000000000000d1";
    event.hasPins = true;
    event.clipSourceOffset = 3.0f;
    return event;
}

}  // namespace

TEST(ApplyPresetToEvent, ASpotRecipeOnALockedClipUnlocksItAndKeepsTimeAndGain) {
    Event event = LockedClip();
    EventPreset spot;
    spot.name.Set("Tick");
    spot.shape = 0;
    spot.duration = 0.4f;
    spot.keywords.Set("tick");
    spot.weight.fill(0.2f);
    // Differs from the event's 0.6, so the gain check below would catch it being copied.
    spot.gain = 0.1f;
    ApplyPresetToEvent(event, spot);
    EXPECT_EQ(event.shape, 0);
    EXPECT_FALSE(event.locked);
    EXPECT_FALSE(event.hasPins);
    EXPECT_EQ(event.time, 7.5f);
    EXPECT_EQ(event.gain, 0.6f) << "a recipe's gain is never applied";
    EXPECT_TRUE(event.hero);
    EXPECT_EQ(event.folder, "Doors");
    EXPECT_EQ(event.presetName, "Tick");
    EXPECT_EQ(event.keywords, "tick");
    EXPECT_EQ(event.duration, 0.4f);
    // One point stands for the whole curve, since fill gave each point the same value.
    EXPECT_EQ(event.weight[100], 0.2f);
    EXPECT_EQ(event.clipSourceOffset, 3.0f) << "Clip fields belong to Clip recipes only";
}

TEST(ApplyPresetToEvent, AClipRecipeWithoutAFileKeepsTheEventsFileAndLocksIt) {
    Event event = LockedClip();
    // The event is turned into an unlocked event of kind 1 that still carries its file and id, so
    // both the kind and the lock must come from applying the recipe.
    event.locked = false;
    event.shape = 1;
    EventPreset clip;
    clip.shape = 5;
    clip.clipSourceOffset = 0.25f;
    clip.clipSourceDuration = 1.5f;
    clip.clipFadeIn = 0.1f;
    clip.clipFadeOut = 0.2f;
    clip.clipPitchRate = 0.5f;
    clip.clipReverse = 1;
    clip.clipWeight = 0.9f;
    ApplyPresetToEvent(event, clip);
    EXPECT_EQ(event.shape, 5);
    EXPECT_EQ(event.pinnedFile, "/snd/own.wav");
    EXPECT_EQ(event.pinnedFileId, "00000000000000d1");
    EXPECT_TRUE(event.locked);
    EXPECT_TRUE(event.hasPins);
    EXPECT_EQ(event.clipSourceOffset, 0.25f);
    EXPECT_EQ(event.clipSourceDuration, 1.5f);
    EXPECT_EQ(event.clipFadeIn, 0.1f);
    EXPECT_EQ(event.clipFadeOut, 0.2f);
    EXPECT_EQ(event.clipPitchRate, 0.5f);
    EXPECT_TRUE(event.clipReverse);
    EXPECT_EQ(event.clipWeight, 0.9f);

    // Applied a second time, now with a file of its own, the recipe replaces path and id together;
    // a new path with the old id would point at two different sounds.
    clip.pinnedFile.Set("/snd/theirs.wav");
    clip.pinnedFileId = "00000000000000d2";
    ApplyPresetToEvent(event, clip);
    EXPECT_EQ(event.pinnedFile, "/snd/theirs.wav");
    EXPECT_EQ(event.pinnedFileId, "00000000000000d2");
}

TEST(ApplyPresetToEvent, PinsWithoutIdsGetTheirsFromTheIdentityCache) {
    TempDir dir;
    const std::string a = dir.Write("a.wav", std::string(3000, 'a'));
    const std::string b = dir.Write("b.wav", std::string(4000, 'b'));
    EventPreset bed;
    bed.shape = 6;
    // The third path is not created, so no content can be read to identify it.
    bed.pinnedFiles = {a, b, dir / "gone.wav"};
    // One weight for three files: the list is taken over as it is, without padding.
    bed.bedLayerWeight = {0.2f};
    Event event;
    ApplyPresetToEvent(event, bed);
    ASSERT_GE(event.pinnedFileIds.size(), 2u);
    // Asking the cache again for the same path must give the id the event received, so ids stay
    // stable between callers.
    EXPECT_EQ(event.pinnedFileIds[0], IdentifyFile(GetFileIdentityCache(), a).id);
    EXPECT_EQ(event.pinnedFileIds[1], IdentifyFile(GetFileIdentityCache(), b).id);
    EXPECT_NE(event.pinnedFileIds[0], event.pinnedFileIds[1]);
    // Either form is accepted for the missing file: the id list may stop before it or hold an
    // empty entry at its place.
    EXPECT_TRUE(event.pinnedFileIds.size() < 3 || event.pinnedFileIds[2].empty());
    EXPECT_TRUE(event.hasPins);
    EXPECT_FALSE(event.locked);
    EXPECT_EQ(event.bedLayerWeight, std::vector<float>{0.2f});
}

TEST(MakePresetFromEvent, TakesSettingsListsAndCurvesButNoGainHeroOrName) {
    Event clip = LockedClip();
    clip.presetName.Set("Old");
    clip.clipFadeIn = 0.3f;
    clip.clipWeight = 0.7f;
    clip.keywords.Set("door");
    clip.intensity.fill(0.9f);
    clip.pinnedFiles = {"/snd/p.wav"};
    const EventPreset made = MakePresetFromEvent(clip);
    EXPECT_TRUE(made.name.empty());
    // The event's gain is 0.6, so 1 shows that the recipe kept its own default.
    EXPECT_EQ(made.gain, 1.0f);
    EXPECT_EQ(made.shape, 5);
    EXPECT_EQ(made.keywords, "door");
    EXPECT_EQ(made.pinnedFile, "/snd/own.wav");
    EXPECT_EQ(made.clipSourceOffset, 3.0f);
    EXPECT_EQ(made.clipFadeIn, 0.3f);
    EXPECT_EQ(made.clipWeight, 0.7f);
    EXPECT_EQ(made.pinnedFiles, std::vector<std::string>{"/snd/p.wav"});
    EXPECT_EQ(made.intensity[10], 0.9f);

    // Only the file is removed; the fade-in of 0.3, weight of 0.7 and offset of 3 remain on the
    // event. The recipe must still come out with the Clip defaults, because Clip settings are
    // copied only along with a file.
    Event bare = clip;
    bare.pinnedFile.Clear();
    const EventPreset noFile = MakePresetFromEvent(bare);
    EXPECT_TRUE(noFile.pinnedFile.empty());
    EXPECT_EQ(noFile.clipFadeIn, -1.0f);
    EXPECT_EQ(noFile.clipFadeOut, -1.0f);
    EXPECT_EQ(noFile.clipPitchRate, 1.0f);
    EXPECT_EQ(noFile.clipWeight, -1.0f);
    EXPECT_EQ(noFile.clipSourceOffset, 0.0f);
}
