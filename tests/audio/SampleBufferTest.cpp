/*
 * Pins down when copies of a sample buffer share one storage and when a change gives a copy
 * storage of its own. The tests build buffers from a known ramp, copy or share them, apply a
 * change through one holder, then compare contents, data pointers and holder counts on both sides.
 * Tables of named changes run the same checks over the ways to write, assign, take and reset. The
 * last test carries the same sharing through copying and moving a whole render block.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/SampleBuffer.h"

namespace {

// Gives each index its own value, sample 3 being 0.003, so a changed, missing or shifted sample
// shows up when contents are compared.
std::vector<float> Ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = 0.001f * static_cast<float>(i);
    return samples;
}

std::vector<float> Contents(const SampleBuffer& buffer) { return {buffer.begin(), buffer.end()}; }

}  // namespace

// A buffer that shares another owner's samples reads them in place and never changes them: writing, taking
// or assigning gives it samples of its own (even once it is their only reader), copies share them too, and
// the owner's samples stay as they were.
TEST(SampleBufferTest, SharedSamplesAreReadInPlaceAndCopiedOnChange) {
    struct Owner {
        std::vector<float> samples = Ramp(1000);
    };
    const std::vector<std::pair<const char*, std::function<void(SampleBuffer&)>>> changes = {
        {"Write", [](SampleBuffer& b) { b.Write()[3] = 9.0f; }},
        {"Write resize", [](SampleBuffer& b) { b.Write().resize(10); }},
        {"Take", [](SampleBuffer& b) { std::vector<float> taken = b.Take(); taken[3] = 9.0f; }},
        {"Assign fill", [](SampleBuffer& b) { b.Assign(1000, 0.5f); }},
        {"Assign vector", [](SampleBuffer& b) { b.Assign(std::vector<float>(7, 1.0f)); }},
    };
    for (const auto& [name, change] : changes) {
        auto owner = std::make_shared<Owner>();
        // Kept as a bare address to compare with later: a buffer whose data() differs from it no
        // longer reads the owner's samples.
        const float* where = owner->samples.data();
        SampleBuffer buffer;
        buffer.Share(owner, owner->samples);
        EXPECT_EQ(buffer.data(), where) << name;
        EXPECT_EQ(buffer.size(), 1000u) << name;
        EXPECT_FALSE(buffer.Exclusive()) << name;
        SampleBuffer copy = buffer;
        EXPECT_TRUE(copy.SharesWith(buffer)) << name;
        // A weak pointer does not keep the owner alive, so its expiry shows when the last buffer
        // has let go.
        const std::weak_ptr<Owner> watch = owner;
        owner.reset();  // the buffers keep the owner alive, and are now its only holders
        ASSERT_FALSE(watch.expired()) << name;
        change(buffer);
        EXPECT_NE(buffer.data(), where) << name;
        EXPECT_EQ(Contents(copy), Ramp(1000)) << name;
        EXPECT_EQ(watch.lock()->samples, Ramp(1000)) << name;
        // By now copy is the owner's only reader, and the change must still not write in place;
        // letting go of the owner is what makes watch expire.
        change(copy);
        EXPECT_TRUE(watch.expired()) << name << ": the owner goes with its last reader";
        // Take leaves the buffer empty, with no samples for it to own, so that row skips the
        // check.
        if (!buffer.empty()) {
            EXPECT_TRUE(buffer.Exclusive()) << name << ": changed samples are the buffer's own";
        }
    }
    SampleBuffer none;
    auto empty = std::make_shared<Owner>();
    // Sharing a vector with no samples must not hold its owner: the buffer stays empty with 0
    // holders.
    empty->samples.clear();
    none.Share(empty, empty->samples);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.Holders(), 0);
    SampleBuffer own(Ramp(4));
    EXPECT_TRUE(own.Exclusive());
    SampleBuffer second = own;
    EXPECT_FALSE(own.Exclusive());
}

// Every way of changing one copy of a shared buffer leaves the other copy's samples as they were, and a
// copy that holds its buffer alone changes it in place.
TEST(SampleBufferTest, ChangingOneCopyNeverReachesTheOther) {
    struct Case {
        std::string name;
        std::function<void(SampleBuffer&)> change;
        std::vector<float> expected;  // the changed copy's samples afterwards
        bool inPlaceWhenAlone;        // alone, the change keeps the same storage
    };
    const std::vector<float> ramp = Ramp(64);
    std::vector<float> doubled = ramp;
    for (float& v : doubled) v *= 2.0f;
    // Shrinking 64 samples to 8, or filling 16 of them, fits the storage already there, so those
    // rows stay in place. Assigning a vector, resetting and taking are marked false, which skips
    // the address check rather than demanding a new address.
    const std::vector<Case> cases = {
        {"write in place", [](SampleBuffer& b) { for (float& v : b.Write()) v *= 2.0f; }, doubled, true},
        {"write resizes", [](SampleBuffer& b) { b.Write().resize(8); }, std::vector<float>(ramp.begin(), ramp.begin() + 8),
         true},
        {"assign a count", [](SampleBuffer& b) { b.Assign(16, 0.5f); }, std::vector<float>(16, 0.5f), true},
        {"assign a vector", [](SampleBuffer& b) { b.Assign(std::vector<float>(3, -1.0f)); }, std::vector<float>(3, -1.0f),
         false},
        {"reset", [](SampleBuffer& b) { b.Reset(); }, {}, false},
        {"take", [](SampleBuffer& b) { EXPECT_EQ(b.Take().size(), 64u); }, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleBuffer original(ramp);
        SampleBuffer copy = original;
        EXPECT_TRUE(copy.SharesWith(original));
        EXPECT_EQ(copy.data(), original.data());
        EXPECT_EQ(original.Holders(), 2);
        c.change(copy);
        EXPECT_EQ(Contents(original), ramp) << "the other copy keeps its samples";
        EXPECT_EQ(Contents(copy), c.expected);
        EXPECT_FALSE(copy.SharesWith(original));
        EXPECT_EQ(original.Holders(), 1);

        SampleBuffer alone(ramp);
        const float* storage = alone.data();
        c.change(alone);
        EXPECT_EQ(Contents(alone), c.expected);
        if (c.inPlaceWhenAlone) {
            EXPECT_EQ(alone.data(), storage) << "no copy when nothing else holds the buffer";
        }
    }
}

TEST(SampleBufferTest, TakeMovesTheSamplesOutWhenAloneAndCopiesThemWhenShared) {
    SampleBuffer alone(Ramp(32));
    const float* storage = alone.data();
    const std::vector<float> taken = alone.Take();
    // A moved vector keeps its heap block, so an equal address proves that nothing was copied.
    EXPECT_EQ(taken.data(), storage);
    EXPECT_TRUE(alone.empty());
    EXPECT_EQ(alone.data(), nullptr);

    SampleBuffer shared(Ramp(32));
    const SampleBuffer other = shared;
    // other still needs the samples, so Take has to hand out a copy here.
    const std::vector<float> copied = shared.Take();
    EXPECT_NE(copied.data(), other.data());
    EXPECT_EQ(copied, Contents(other));
}

TEST(SampleBufferTest, EmptyBuffersHoldNothingAndShareNothing) {
    const SampleBuffer none;
    const SampleBuffer fromEmpty{std::vector<float>{}};
    const SampleBuffer zeroCount(0, 1.0f);
    for (const SampleBuffer* b : {&none, &fromEmpty, &zeroCount}) {
        EXPECT_TRUE(b->empty());
        EXPECT_EQ(b->size(), 0u);
        EXPECT_EQ(b->begin(), b->end());
        EXPECT_EQ(b->Holders(), 0);
        // Holds even for none compared with itself: having no storage is not the same as sharing
        // it.
        EXPECT_FALSE(b->SharesWith(none));
    }
}

// A copied render block shares every channel's samples; its move leaves the source without them.
TEST(SampleBufferTest, RenderBlockCopiesShareAndMovesEmptyTheSource) {
    RenderBlock block;
    block.samplesL.Assign(Ramp(100));
    block.samplesR.Assign(100, -0.5f);
    block.channels = ShareChannels({Ramp(10), Ramp(20), {}});
    RenderBlock copy;
    CopyRenderBlock(copy, block);
    EXPECT_TRUE(copy.samplesL.SharesWith(block.samplesL));
    EXPECT_TRUE(copy.samplesR.SharesWith(block.samplesR));
    ASSERT_EQ(copy.channels.size(), 3u);
    EXPECT_TRUE(copy.channels[0].SharesWith(block.channels[0]));
    EXPECT_TRUE(copy.channels[1].SharesWith(block.channels[1]));
    EXPECT_TRUE(copy.channels[2].empty());

    RenderBlock moved;
    MoveRenderBlock(moved, copy);
    EXPECT_TRUE(copy.samplesL.empty());
    EXPECT_TRUE(copy.samplesR.empty());
    EXPECT_TRUE(copy.channels.empty());
    EXPECT_TRUE(moved.samplesL.SharesWith(block.samplesL));
    // block and moved hold the left samples; a count of 3 would mean that the move left copy
    // holding them as well.
    EXPECT_EQ(block.samplesL.Holders(), 2);
}
