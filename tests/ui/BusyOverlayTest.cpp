/*
 * Drives whole UI frames on a fixed clock and checks what a background job makes of the window: a
 * modal overlay over a frozen picture, or a live block while the window keeps drawing. Job bodies
 * run on a worker thread and meet the drawing thread in the shared job slot, through atomics such
 * as progress, cancel and done. A finished body does not free that slot by itself; later frames
 * see the done flag and release it, so the tests keep drawing until busy turns false. Evidence is
 * read from window activity and from vertices left in the draw lists.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/DrawUI.h"
#include "app/Footer.h"
#include "app/MainWindowLayout.h"
#include "app/ShellTestState.h"
#include "app/Theme.h"
#include "platform/GraphicsDevice.h"
#include "support/ImGuiHarness.h"

namespace {

// An arbitrary handle that is compared with the texture of draw commands and never dereferenced
// here.
const ImTextureID kFrozenFrame = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(77));

// Dear ImGui keeps a window findable after it stops being submitted, so a found pointer is not
// enough: its last active frame must be the current one.
bool ActiveThisFrame(const char* name) {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window && window->LastFrameActive == ImGui::GetFrameCount();
}

// The match covers all four channels, alpha included, so a colour still fading in does not count.
int VerticesOfColour(const ImDrawList* list, uint32_t colour) {
    int count = 0;
    for (const ImDrawVert& v : list->VtxBuffer) count += v.col == colour ? 1 : 0;
    return count;
}

// Alpha sits in the top byte. The mask ignores it, and the second test drops transparent vertices:
// 0x80FFFFFF counts, 0x00FFFFFF does not.
int WhiteVertices(const ImDrawList* list) {
    int count = 0;
    for (const ImDrawVert& v : list->VtxBuffer) {
        count += (v.col & 0x00FFFFFFu) == 0x00FFFFFFu && (v.col >> 24) > 0 ? 1 : 0;
    }
    return count;
}

bool UsesTexture(const ImDrawList* list, ImTextureID texture) {
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
        // A command without elements draws nothing, so binding the texture alone is no proof that
        // it was shown.
        if (cmd.TextureId == texture && cmd.ElemCount > 0) return true;
    }
    return false;
}

class BusyOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        ResetShellState();
        ImGui::SetCurrentContext(ui_.Context());
        ImGui::GetIO().DeltaTime = 0.1f;  // ten frames a second of UI clock
    }
    void TearDown() override { ResetShellState(); }

    // One frame, then the frame renderer's part: the frozen frame requested by a new job.
    void Frame() {
        ui_.Frame(DrawUI);
        // Served after drawing, so a request raised by this frame gets its texture in time for the
        // next one.
        ServeFrozenFrameRequest(GetAppState().busyJob, snapshotState_, [] { return kFrozenFrame; });
        // The worker reads this atomic copy because the ImGui context belongs to the drawing
        // thread. The job's time therefore moves with frames, not with real time.
        jobClock_.store(ImGui::GetTime() - GetAppState().busyJob.startTime);
    }
    void Frames(int count) {
        for (int i = 0; i < count; ++i) Frame();
    }
    // Waits for the job's thread to bring about `reached`, however slow the machine; the bound only stops a
    // job that never would.
    template <typename Reached>
    static bool WaitFor(Reached reached) {
        // No frame is drawn while waiting, so the UI clock stands still however long this takes.
        const auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!reached() && std::chrono::steady_clock::now() < hang) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Asked once more after the loop, so a condition met right at the deadline still counts.
        return reached();
    }
    // Frames until the slot is free, giving the worker time between them. However slow the machine, the
    // job ends; the bound only stops a job that never would.
    void FramesUntilFree() {
        const auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        // Running into the bound raises no failure here; callers check busy themselves afterwards.
        while (GetAppState().busyJob.busy.load() && std::chrono::steady_clock::now() < hang) {
            Frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ImGuiHarness ui_;
    SnapshotRequestState snapshotState_;
    std::atomic<double> jobClock_{0.0};
};

// A three-second job on the test's clock: it reports its progress and stops early on cancel.
TEST_F(BusyOverlay, OverlayJobShowsItsFrameAndStopsOnEscapeAndLingersWithoutInput) {
    AppState& app = GetAppState();
    const Palette& pal = GetPalette();
    Frames(2);
    std::atomic<bool> bodyEnded{false};
    ASSERT_TRUE(StartBusyJob("Reading", [this, &bodyEnded] {
        BusyJob& slot = GetAppState().busyJob;
        while (!slot.cancel.load() && jobClock_.load() < 3.0) {
            // Progress is the share of three seconds: 0.6 s on the job clock gives 0.2.
            slot.progress.store(static_cast<float>(jobClock_.load() / 3.0));
            std::this_thread::yield();
        }
        // Stored before done, so whoever sees done also sees this flag set.
        bodyEnded.store(true);
        slot.done.store(true);
    }, true, 0.0f));

    Frame();  // the full window once more: the frame that is frozen
    EXPECT_TRUE(ActiveThisFrame("##main"));
    // The body is held back until the frozen frame has been served, which happens after this
    // frame's drawing.
    EXPECT_FALSE(app.busyJob.started);
    Frames(7);  // 0.7 s: the overlay has faded in
    ASSERT_TRUE(app.busyJob.started);
    ASSERT_TRUE(ActiveThisFrame("##busy"));
    EXPECT_FALSE(ActiveThisFrame("##main")) << "nothing else of the window is drawn";
    const ImGuiWindow* busy = ImGui::FindWindowByName("##busy");
    const ImDrawList* list = busy->DrawList;
    EXPECT_TRUE(UsesTexture(list, kFrozenFrame)) << "frozen frame";
    EXPECT_GT(WhiteVertices(list), 100) << "rings";
    EXPECT_GT(VerticesOfColour(list, WithAlpha(pal.textDim, 220)), 0) << "label";
    EXPECT_GT(VerticesOfColour(list, WithAlpha(pal.controlBg, 120)), 0) << "progress bar track";
    EXPECT_EQ(busy->Flags & ImGuiWindowFlags_NoMouseInputs, 0) << "a running modal job takes input";
    // The worker may not have been scheduled yet, so this waits instead of reading once.
    EXPECT_TRUE(WaitFor([&] { return app.busyJob.progress.load() > 0.0f; })) << "the job reports its progress";

    ui_.SetMouseButton(0, true);  // held through the end of the job
    // This does not go through Frame(), so jobClock_ keeps the value of the last Frame() call.
    ui_.PressKey(ImGuiKey_Escape, DrawUI);
    EXPECT_TRUE(app.busyJob.cancel.load());
    // The job says it is done after its body has ended: the frame below must see both.
    ASSERT_TRUE(WaitFor([&] { return app.busyJob.done.load(); }));
    ASSERT_TRUE(bodyEnded.load());
    EXPECT_LT(jobClock_.load(), 3.0) << "stopped before its three seconds";

    Frame();
    ASSERT_TRUE(app.busyJob.busy.load());
    EXPECT_NE(app.busyJob.doneTime, 0.0);
    // The cancelled body stored less than 1, so the full value comes from the frame that noticed
    // the end.
    EXPECT_FLOAT_EQ(app.busyJob.progress.load(), 1.0f) << "the bar is full while lingering";
    busy = ImGui::FindWindowByName("##busy");
    EXPECT_NE(busy->Flags & ImGuiWindowFlags_NoMouseInputs, 0) << "the lingering overlay takes no input";
    EXPECT_NE(busy->Flags & ImGuiWindowFlags_NoNavInputs, 0);
    // Copied while the slot is still held, so the measurements below do not depend on what it
    // contains after release.
    const double finished = app.busyJob.doneTime;

    int frames = 0;
    while (app.busyJob.busy.load() && frames < 20) {
        Frame();
        ++frames;
    }
    EXPECT_FALSE(app.busyJob.busy.load());
    EXPECT_GE(ImGui::GetTime() - finished, kBusyLingerSeconds - 1e-6);
    // The end falls on a frame boundary, up to 0.1 s late; a linger of 0.25 s, say, would end at
    // 0.3 s. The remaining 0.05 s is margin.
    EXPECT_LE(ImGui::GetTime() - finished, kBusyLingerSeconds + 0.15);
    Frame();
    EXPECT_TRUE(ActiveThisFrame("##main"));
    EXPECT_FALSE(ActiveThisFrame("##busy"));
    // The test never released button 0, so this shows that a press held across the overlay does
    // not reach the window afterwards.
    for (int button = 0; button < 5; ++button) EXPECT_FALSE(ImGui::IsMouseDown(button)) << "button " << button;
    EXPECT_EQ(ImGui::GetActiveID(), 0u);
}

TEST_F(BusyOverlay, LiveJobKeepsTheWindowAndShowsTheLiveBlockAndFooterLine) {
    AppState& app = GetAppState();
    const Palette& pal = GetPalette();
    std::atomic<bool> release{false};
    ASSERT_TRUE(StartBusyJob("Building", [&] {
        while (!release.load()) std::this_thread::yield();
        GetAppState().busyJob.done.store(true);
    }, true, -1.0f));
    app.busyJob.liveOnTimeline = true;
    app.busyJob.eventsTotal.store(5);
    app.busyJob.eventsDone.store(2);
    Frames(7);
    EXPECT_TRUE(ActiveThisFrame("##main")) << "the window keeps drawing";
    ASSERT_TRUE(ActiveThisFrame("##liveblock"));
    EXPECT_FALSE(ActiveThisFrame("##busy"));
    EXPECT_GT(WhiteVertices(ImGui::GetForegroundDrawList()), 100) << "rings of the live block";
    EXPECT_GT(VerticesOfColour(ImGui::GetForegroundDrawList(), WithAlpha(pal.textDim, 200)), 0) << "its line";

    // The footer's line in the accent colour, in the footer's band.
    const ImGuiWindow* main = ImGui::FindWindowByName("##main");
    const ImGuiIO& io = ImGui::GetIO();
    // Rebuilds the layout from the display and font size in use, to learn where the footer lies
    // without fixed pixel positions.
    UILayoutInputs in;
    in.displayWidth = io.DisplaySize.x;
    in.displayHeight = io.DisplaySize.y;
    in.fontSize = ImGui::GetFontSize();
    const UILayout layout = ComputeUILayout(in);
    const float footerTop = MainWindowRows(layout).footerTop;
    int accentInFooter = 0;
    for (const ImDrawVert& v : main->DrawList->VtxBuffer) {
        // Limited to the footer's band, because accent-coloured vertices elsewhere in the window
        // would prove nothing.
        if (v.col == pal.accent && v.pos.y >= footerTop && v.pos.y <= footerTop + layout.footerHeight) ++accentInFooter;
    }
    // Text takes four vertices a glyph, so more than 40 means over ten glyphs.
    EXPECT_GT(accentInFooter, 40);
    // The escaped bytes are the UTF-8 middle dot. Zero clips are still written out.
    EXPECT_EQ(FormatLiveJobText("Building", 2, 5, 0), "Building  event 2 / 5  \xC2\xB7  0 clips");

    release.store(true);
    FramesUntilFree();
    EXPECT_FALSE(app.busyJob.busy.load());
    Frame();
    EXPECT_FALSE(ActiveThisFrame("##liveblock"));
}

TEST_F(BusyOverlay, BuildRequestDuringThePictureReadStartsOnTheNextFreeFrame) {
    AppState& app = GetAppState();
    MakeEvents(4);
    app.workAreaIn = 1.5f;
    app.workAreaOut = 4.5f;
    // Raised by hand, with no real read behind it, so the test decides exactly when the request
    // may start.
    app.pictureReadRunning.store(true);
    app.buildRequest.mode = 1;
    Frames(3);
    EXPECT_FALSE(app.busyJob.busy.load());
    app.pictureReadRunning.store(false);
    Frame();
    EXPECT_TRUE(app.busyJob.busy.load());
    EXPECT_TRUE(app.busyJob.liveOnTimeline);
    EXPECT_TRUE(app.busyJob.started) << "a live job does not wait for a frozen frame";
    FramesUntilFree();
    ASSERT_FALSE(app.busyJob.busy.load());
    // The work area 1.5..4.5 s was the job's range: only the events at 2 and 4 s were built and locked.
    std::vector<bool> locked;
    for (const Event& e : GetProject().events) locked.push_back(e.locked);
    EXPECT_EQ(locked, (std::vector<bool>{false, true, true, false}));
}

TEST(FooterText, ToastKindsColoursAndSummary) {
    const struct {
        const char* text;
        ToastKind kind;
    } texts[] = {
        {"Save failed", ToastKind::Error},
        {"Error reading", ToastKind::Error},
        {"Opened (some files missing)", ToastKind::Warning},
        {"Some files unreadable", ToastKind::Warning},
        {"A sketch only", ToastKind::Warning},
        {"Project saved", ToastKind::Done},
        {"error", ToastKind::Done},  // case-sensitive
        {"Error: 2 files missing", ToastKind::Error},  // failure words are tested first
    };
    for (const auto& t : texts) EXPECT_EQ(ToastKindOf(t.text), t.kind) << t.text;

    EXPECT_EQ(ToastColor(ToastKind::Error), IM_COL32(255, 120, 100, 255));
    EXPECT_EQ(ToastColor(ToastKind::Warning), IM_COL32(255, 200, 100, 255));
    EXPECT_EQ(ToastColor(ToastKind::Done), IM_COL32(180, 220, 180, 255));
    // Both rates are rounded to whole numbers: 44.1 becomes 44 and 29.97 becomes 30.
    EXPECT_EQ(FormatProjectSummary(3, 44100, 29.97f), "3 events   44 kHz   30 fps");
    // With an event total of 0 the event part and its dot are left out.
    EXPECT_EQ(FormatLiveJobText("Building", 0, 0, 17), "Building  17 clips");
}

}  // namespace
