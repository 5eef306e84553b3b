// Browsing a layer's earlier sounds.

#include "model/LayerHistory.h"

#include <string>

#include <gtest/gtest.h>

#include "model/LayerResult.h"

namespace {

// The offset is taken from the length of the name, so "a" gets 1.0 and "s10" would get 3.0. An
// offset that a test expects can be read off the sound's name.
LayerResult LayerPlaying(const std::string& sound) {
    LayerResult layer;
    layer.name = sound;
    layer.filepath = "/sfx/" + sound + ".wav";
    layer.fileId = sound;
    layer.sourceOffset = static_cast<float>(sound.size());
    return layer;
}

// What "Next sound" does to the layer: pushes the current sound, then plays another.
void NextSound(LayerResult& layer, const std::string& sound) {
    // The push records the sound that the layer holds at that moment, so it has to come before the
    // fields are overwritten. The other way round, the new sound would enter the history and the
    // old one would be lost.
    PushLayerHistory(layer);
    LayerResult next = LayerPlaying(sound);
    // The sound's fields are copied one by one because assigning the whole layer would also
    // replace its id and the history that was just pushed.
    layer.name = next.name;
    layer.filepath = next.filepath;
    layer.fileId = next.fileId;
    layer.sourceOffset = next.sourceOffset;
}

}  // namespace

TEST(LayerHistoryTest, NewLayerHasNoPreviousAndNoNext) {
    const LayerResult layer = LayerPlaying("a");
    EXPECT_FALSE(LayerHistoryHasPrevious(layer));
    EXPECT_FALSE(LayerHistoryHasNext(layer));
    LayerResult copy = layer;
    // Stepping changes the layer, so it is tried on a copy. A step that has nowhere to go returns
    // false and must not push the live sound on its way out: the history stays empty.
    EXPECT_FALSE(StepLayerHistoryBack(copy));
    EXPECT_FALSE(StepLayerHistoryForward(copy));
    EXPECT_TRUE(copy.history.empty());
}

TEST(LayerHistoryTest, StepBackAndForthReturnsToTheLiveSound) {
    LayerResult layer = LayerPlaying("a");
    NextSound(layer, "b");
    EXPECT_TRUE(LayerHistoryHasPrevious(layer));
    EXPECT_FALSE(LayerHistoryHasNext(layer));
    layer.muted = true;
    // Before this step the history is [a] and the live sound is b. The step first saves b, giving
    // [a, b], and then shows entry 0. Without that save there would be no way forward to b again.
    ASSERT_TRUE(StepLayerHistoryBack(layer));
    EXPECT_EQ(layer.name, "a");
    EXPECT_EQ(layer.filepath, "/sfx/a.wav");
    EXPECT_FLOAT_EQ(layer.sourceOffset, 1.0f);
    EXPECT_FALSE(layer.muted);  // applying an entry unmutes
    EXPECT_EQ(layer.historyIndex, 0);
    ASSERT_EQ(layer.history.size(), 2u);  // the live sound was pushed as the last entry
    EXPECT_FALSE(LayerHistoryHasPrevious(layer));
    EXPECT_TRUE(LayerHistoryHasNext(layer));
    ASSERT_TRUE(StepLayerHistoryForward(layer));
    EXPECT_EQ(layer.name, "b");
    // Arriving at the saved live sound leaves the index at 1, the last entry, and does not reset
    // it to -1. Having no next entry follows from the position alone.
    EXPECT_EQ(layer.historyIndex, 1);
    EXPECT_FALSE(LayerHistoryHasNext(layer));
}

TEST(LayerHistoryTest, PreviousOnAFullHistoryStepsToTheNewestEntry) {
    LayerResult layer = LayerPlaying("s0");
    for (int i = 1; i <= 20; ++i) NextSound(layer, "s" + std::to_string(i));
    ASSERT_EQ(layer.history.size(), 20u);  // s0 .. s19, live s20
    // Saving s20 in a full history drops s0 and moves each remaining entry down by one, so s19
    // goes from index 19 to 18. A target index worked out before the push and not corrected would
    // show s20, and the step would seem to do nothing.
    ASSERT_TRUE(StepLayerHistoryBack(layer));
    EXPECT_EQ(layer.name, "s19");  // not the live sound that the push moved into that slot
    ASSERT_EQ(layer.history.size(), 20u);
    EXPECT_EQ(layer.history.front().name, "s1");
    EXPECT_EQ(layer.history.back().name, "s20");
    ASSERT_TRUE(StepLayerHistoryForward(layer));
    EXPECT_EQ(layer.name, "s20");
}

TEST(LayerHistoryTest, PushWhileBrowsingDropsTheShownAndLaterEntries) {
    LayerResult layer = LayerPlaying("s0");
    for (int i = 1; i <= 10; ++i) NextSound(layer, "s" + std::to_string(i));
    // The history holds s0 to s9 and the live sound is s10. The browsing position is set by hand,
    // together with the sound at that position, because applying an entry leaves the index alone.
    layer.historyIndex = 3;
    SetLayerSoundFromHistory(layer, layer.history[3]);
    PushLayerHistory(layer);
    // The push cuts the history back to the entries before index 3, which are s0, s1 and s2, and
    // then appends the shown s3. That makes four entries. The index returns to -1, the value for a
    // layer that is not browsing.
    ASSERT_EQ(layer.history.size(), 4u);
    EXPECT_EQ(layer.history[2].name, "s2");
    EXPECT_EQ(layer.history[3].name, "s3");  // the sound being shown, pushed again
    EXPECT_EQ(layer.historyIndex, -1);
}

TEST(LayerHistoryTest, ApplyingAnEntryChangesOnlyTheSound) {
    LayerResult layer = LayerPlaying("a");
    layer.startTime = 4.0f;
    layer.layerGain = 0.3f;
    // No entry 2 exists here. The value only has to be found unchanged after the call, which shows
    // that moving the index is left to the caller.
    layer.historyIndex = 2;
    LayerHistoryEntry entry;
    entry.name = "b";
    // Both values differ from a new layer's 0.01 and 0, so the checks below cannot pass on
    // defaults.
    entry.fadeIn = 0.2f;
    entry.audioSyncOffset = 0.1f;
    SetLayerSoundFromHistory(layer, entry);
    EXPECT_EQ(layer.name, "b");
    EXPECT_FLOAT_EQ(layer.fadeIn, 0.2f);
    EXPECT_FLOAT_EQ(layer.audioSyncOffset, 0.1f);
    EXPECT_FLOAT_EQ(layer.startTime, 4.0f);
    EXPECT_FLOAT_EQ(layer.layerGain, 0.3f);
    EXPECT_EQ(layer.historyIndex, 2);
    // The argument now refers into the layer's own history. Applying it must not replace or resize
    // that vector while the entry is still being read, or the reference would dangle.
    layer.history.push_back(entry);
    SetLayerSoundFromHistory(layer, layer.history.back());  // an entry of the layer itself
    EXPECT_EQ(layer.name, "b");
}
