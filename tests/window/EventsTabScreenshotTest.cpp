// Screenshots of the real window's Events tab with one event of each kind inspected: a Spot (read-only
// curves), a Fill linked to a scene (layers field and scene row), a Clip (file card), a Bed with a missing
// file and an empty Bed (drop hint). The PNG files land in the test output folder for a look; the checks
// find the inspector's text and its curve slots.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/TimelineColors.h"

namespace {

bool Near(const FramePixels& f, int x, int y, uint32_t packed, int tolerance = 4) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return false;
    const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
    const int want[3] = {static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0xFF),
                         static_cast<int>((packed >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c)
        if (std::abs(p[c] - want[c]) > tolerance) return false;
    return true;
}

void WriteWav(const std::string& path) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<int> samples(48000 * 2, 0);
    sf_writef_int(file, samples.data(), 48000);
    sf_close(file);
}

struct Shot {
    const char* name;
    int32_t kind;
};

class EventsTabScreenshotTest : public ::testing::TestWithParam<Shot> {
protected:
    void TearDown() override {
        AppState& app = GetAppState();
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        GetProject().events.clear();
        GetProject().scenes.clear();
    }
};

}  // namespace

TEST_P(EventsTabScreenshotTest, TheInspectorOfOneEvent) {
    const Shot shot = GetParam();
    TempDir dir;
    const std::string clipFile = dir / "DOORCreak_Old_Hinge.wav";
    WriteWav(clipFile);
    const std::string png = TestOutputDir() + "/events-" + shot.name + ".png";
    // A Bed's layers are loaded by a short busy job of the shell when the window starts: the capture waits
    // for it to end and for the overlay to fade.
    const int frames = shot.kind == kKindBed ? 60 : 4;
    const auto jobEnded = [] { return !GetAppState().busyJob.busy.load(); };
    WindowScreenshot s = CaptureProgramWindow(png, frames, [&] {
        Project& project = GetProject();
        project.events.clear();
        project.scenes.clear();
        Scene scene;
        scene.name.Set("Kitchen at night");
        scene.inTime = 0.0f;
        scene.outTime = 20.0f;
        project.scenes.push_back(scene);
        const int32_t i = AddEvent(project, 3.0f, shot.kind, 0.5f);
        Event& e = project.events[static_cast<size_t>(i)];
        e.keywords.Set("door +creak -metal");
        if (shot.kind == kKindFill) {
            e.sceneLink = 0;
            e.fillLayers = 5;
            (void)SetEventLibFilter(e, "Foley,Ambiences", nullptr);
            e.pinnedFiles = {"/sounds/rain_on_roof.wav"};
            e.hasPins = true;
        }
        if (shot.kind == kKindClip) (void)SetEventPinnedFile(e, clipFile, nullptr);
        if (std::string(shot.name) == "bed") {
            e.pinnedFiles = {clipFile, "/nowhere/Missing_Room_Tone.wav", clipFile};
            e.bedLayerLoop = {1};
            e.bedLayerWeight = {0.2f, -1.0f, 0.8f};
            e.hasPins = true;
        }
        AppState& app = GetAppState();
        app.sidePanelTab = kTabEvents;
        app.selectedEvents = {i};
        app.primaryEventIndex = i;
    }, jobEnded);
    ASSERT_TRUE(s.ok) << s.error;
    // The inspector's text (keywords, file names, hint) stands in its upper part, left of the list: bright
    // pixels there, also under the dimming of a busy overlay.
    int textPixels = 0;
    for (int y = s.frame.height / 9; y < s.frame.height / 4; ++y)
        for (int x = s.frame.width * 53 / 100; x < s.frame.width * 72 / 100; ++x) {
            const uint8_t* p = s.frame.rgba.data() + (static_cast<size_t>(y) * s.frame.width + x) * 4;
            textPixels += (p[0] + p[1] + p[2]) / 3 > 50 ? 1 : 0;  // faint text, dimmed, still stands out
        }
    EXPECT_GT(textPixels, 100) << png;
    if (shot.kind != kKindClip && shot.kind != kKindBed) {
        int curvePixels = 0;
        for (int y = 0; y < s.frame.height; ++y)
            for (int x = s.frame.width / 2; x < s.frame.width; x += 3) curvePixels += Near(s.frame, x, y, ColCurveLaneBg(), 2) ? 1 : 0;
        EXPECT_GT(curvePixels, 500) << png;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventsTabScreenshotTest,
                         ::testing::Values(Shot{"spot", kKindSpot}, Shot{"fill", kKindFill}, Shot{"clip", kKindClip},
                                           Shot{"bed", kKindBed}, Shot{"bed-empty", kKindBed}),
                         [](const ::testing::TestParamInfo<Shot>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });
