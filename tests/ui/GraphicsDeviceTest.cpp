#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cstdint>

#include "app/Jobs.h"
#include "platform/GraphicsDevice.h"
#include "support/ImGuiHarness.h"

namespace {

ImTextureID FakeTexture(intptr_t name) { return reinterpret_cast<ImTextureID>(name); }

bool Unknown(ImVec2 p) { return p.x == -FLT_MAX && p.y == -FLT_MAX; }

}  // namespace

TEST(LogicalMouse, WindowPixelsBecomePoints) {
    const struct {
        const char* what;
        ImVec2 window;
        float scale;
        bool buttonDown;
        ImVec2 expected;
    } cases[] = {
        {"scale 2: (300, 40) is (150, 20)", {300, 40}, 2.0f, false, {150, 20}},
        {"scale 1 keeps the position", {300, 40}, 1.0f, false, {300, 40}},
        {"scale 1.5", {1919, 1079}, 1.5f, false, {1919.0f / 1.5f, 1079.0f / 1.5f}},
        {"top-left corner", {0, 0}, 2.0f, false, {0, 0}},
        {"a drag past the right edge keeps its position", {2700, 100}, 2.0f, true, {1350, 50}},
        {"a drag above the window keeps its position", {100, -30}, 2.0f, true, {50, -15}},
    };
    for (const auto& c : cases) {
        const ImVec2 p = ToLogicalMousePosition(c.window, c.scale, 2560, 1440, c.buttonDown);
        EXPECT_FLOAT_EQ(p.x, c.expected.x) << c.what;
        EXPECT_FLOAT_EQ(p.y, c.expected.y) << c.what;
    }
}

TEST(LogicalMouse, UnknownOrOutsideWithoutButtonsGivesNoPosition) {
    EXPECT_TRUE(Unknown(ToLogicalMousePosition(ImVec2(-FLT_MAX, -FLT_MAX), 2.0f, 2560, 1440, false)));
    EXPECT_TRUE(Unknown(ToLogicalMousePosition(ImVec2(-FLT_MAX, -FLT_MAX), 2.0f, 2560, 1440, true)));
    EXPECT_TRUE(Unknown(ToLogicalMousePosition(ImVec2(2560, 100), 2.0f, 2560, 1440, false)));
    EXPECT_TRUE(Unknown(ToLogicalMousePosition(ImVec2(100, 1440), 2.0f, 2560, 1440, false)));
    EXPECT_TRUE(Unknown(ToLogicalMousePosition(ImVec2(-1, 100), 1.0f, 1280, 720, false)));
}

TEST(LogicalMouse, AClickAtWindowPixelsReachesTheButtonAtPoints) {
    // A window at scale 2: the user interface lays out 1280 x 720 points in 2560 x 1440 pixels.
    ImGuiHarness ui(ImVec2(1280, 720));
    int clicks = 0;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 720));
        ImGui::Begin("##scaled", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorScreenPos(ImVec2(140, 10));
        if (ImGui::Button("##target", ImVec2(20, 20))) ++clicks;  // covers points 140..160 x 10..30
        ImGui::End();
    };
    ui.Frame(draw);
    ui.Click(ToLogicalMousePosition(ImVec2(300, 40), 2.0f, 2560, 1440, false), draw);
    EXPECT_EQ(clicks, 1);
    // Without the conversion the same pixel would miss the button.
    ui.Click(ImVec2(300, 40), draw);
    EXPECT_EQ(clicks, 1);
}

TEST(FrozenFrame, ACapturedFrameGoesToTheJobAndClearsTheRequest) {
    BusyJob job;
    SnapshotRequestState state;
    job.snapshotPending = true;
    int calls = 0;
    ServeFrozenFrameRequest(job, state, [&] {
        ++calls;
        return FakeTexture(7);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(job.snapshotPending);
    EXPECT_EQ(job.snapshot, FakeTexture(7));

    // No request, no capture.
    ServeFrozenFrameRequest(job, state, [&] {
        ++calls;
        return FakeTexture(8);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(job.snapshot, FakeTexture(7));
}

TEST(FrozenFrame, TwoFailedCapturesGiveUpSoTheJobCanStart) {
    BusyJob job;
    SnapshotRequestState state;
    job.snapshotPending = true;
    job.snapshot = FakeTexture(3);  // left from an earlier job
    auto failing = [] { return ImTextureID{}; };

    ServeFrozenFrameRequest(job, state, failing);
    EXPECT_TRUE(job.snapshotPending) << "one failure is retried on the next frame";
    ServeFrozenFrameRequest(job, state, failing);
    EXPECT_FALSE(job.snapshotPending) << "the second failure gives up";
    EXPECT_EQ(job.snapshot, nullptr) << "the overlay draws without a frozen frame";
    EXPECT_EQ(state.failedAttempts, 0);

    // The next request gets its own two attempts; a success in between resets the count.
    job.snapshotPending = true;
    ServeFrozenFrameRequest(job, state, failing);
    ServeFrozenFrameRequest(job, state, [] { return FakeTexture(9); });
    EXPECT_FALSE(job.snapshotPending);
    EXPECT_EQ(job.snapshot, FakeTexture(9));
    job.snapshotPending = true;
    ServeFrozenFrameRequest(job, state, failing);
    EXPECT_TRUE(job.snapshotPending);
}

TEST(FrozenFrame, DrawnWithRowsFlippedBack) {
    // GL's first row is the bottom one: the top of the picture is at v = 1.
    const TextureUVs uv = FrozenFrameUVs();
    EXPECT_EQ(uv.uv0.x, 0.0f);
    EXPECT_EQ(uv.uv0.y, 1.0f);
    EXPECT_EQ(uv.uv1.x, 1.0f);
    EXPECT_EQ(uv.uv1.y, 0.0f);
}

namespace {

using std::chrono::microseconds;

// `count` back-to-back frames whose swaps take `swap`.
void AddBackToBack(FramePacing& pacing, int count, microseconds swap) {
    for (int i = 0; i < count; ++i) pacing.AddFrame(microseconds(100), swap);
}

}  // namespace

TEST(FramePacing, WithoutASwapIntervalTheLimiterIsOnAtOnce) {
    const FramePacing pacing(false);
    EXPECT_TRUE(pacing.Decided());
    EXPECT_TRUE(pacing.LimiterEngaged());
}

TEST(FramePacing, UndecidedTheLimiterIsOff) {
    FramePacing pacing;
    EXPECT_FALSE(pacing.Decided());
    EXPECT_FALSE(pacing.LimiterEngaged());
    AddBackToBack(pacing, FramePacing::kPacingSamples - 1, microseconds(50));
    EXPECT_FALSE(pacing.Decided());
    EXPECT_FALSE(pacing.LimiterEngaged());
}

TEST(FramePacing, SwapsThatReturnAtOnceEngageTheLimiter) {
    FramePacing pacing;
    AddBackToBack(pacing, FramePacing::kPacingSamples, microseconds(300));
    EXPECT_TRUE(pacing.Decided());
    EXPECT_TRUE(pacing.LimiterEngaged());
}

TEST(FramePacing, SwapsThatWaitForTheDisplayLeaveItOff) {
    // 144 Hz: a back-to-back swap waits most of 6.9 ms.
    FramePacing pacing;
    AddBackToBack(pacing, FramePacing::kPacingSamples, microseconds(5500));
    EXPECT_TRUE(pacing.Decided());
    EXPECT_FALSE(pacing.LimiterEngaged());
    // Decided once: later immediate swaps (an idle stretch, a slow frame) change nothing.
    AddBackToBack(pacing, FramePacing::kPacingSamples, microseconds(10));
    EXPECT_FALSE(pacing.LimiterEngaged());
}

TEST(FramePacing, TheMedianDecides) {
    // A queue of frames ahead of the display lets the first swaps return at once.
    FramePacing waits;
    AddBackToBack(waits, 3, microseconds(20));
    AddBackToBack(waits, FramePacing::kPacingSamples - 3, microseconds(15000));
    EXPECT_TRUE(waits.Decided());
    EXPECT_FALSE(waits.LimiterEngaged());

    // A few slow swaps where the swap never waits.
    FramePacing immediate;
    AddBackToBack(immediate, 5, microseconds(9000));
    AddBackToBack(immediate, FramePacing::kPacingSamples - 5, microseconds(400));
    EXPECT_TRUE(immediate.Decided());
    EXPECT_TRUE(immediate.LimiterEngaged());
}

TEST(FramePacing, FramesAfterAWaitAreNotSamples) {
    // After the idle wait even a pacing swap returns at once: those frames say nothing.
    FramePacing pacing;
    for (int i = 0; i < 100; ++i) pacing.AddFrame(microseconds(50000), microseconds(30));
    EXPECT_FALSE(pacing.Decided());
    pacing.AddFrame(FramePacing::kBackToBack + microseconds(1), microseconds(30));
    EXPECT_FALSE(pacing.Decided());
    AddBackToBack(pacing, FramePacing::kPacingSamples, microseconds(16000));
    EXPECT_TRUE(pacing.Decided());
    EXPECT_FALSE(pacing.LimiterEngaged());
}
