// Files dragged over the real window from another X client: the test is the drag source (its own X
// connection, tests/window/XdndSender.h) and sends the window the X drag-and-drop messages a file manager
// sends. The program's own loop (RunMainLoopTurn) pumps SDL's events from the X server, so the messages
// reach it as SDL's window-manager events, exactly as in the running program. While the drag hovers
// over a scene, the scene's drop outline and the "Clips" drop marker must be lit before anything is
// dropped; leaving clears them; a drop lands on the scene the hover showed.

#include <gtest/gtest.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <sndfile.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Theme.h"
#include "model/Event.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/Scenes.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "platform/XdndEvents.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineViewState.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"
#include "window/ThreeScenes.h"
#include "window/XdndSender.h"

namespace {

unsigned long MainWindowXid() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(GetMainWindow(), &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return static_cast<unsigned long>(info.info.x11.window);
}

// A short sine as a WAV file.
std::string WriteSound(const std::string& path, double seconds) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return {};
    std::vector<float> samples(static_cast<size_t>(seconds * 48000.0));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return path;
}

// The file: URI of a local path, every byte outside the unreserved set escaped.
std::string FileUri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 15]);
        }
    }
    return uri;
}

const uint8_t* Pixel(const FramePixels& f, int x, int y) {
    return f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
}

// How far the pixel is from the packed colour (0xAABBGGRR), summed over red, green and blue.
int Distance(const FramePixels& f, int x, int y, uint32_t packed) {
    const uint8_t* p = Pixel(f, x, y);
    return std::abs(p[0] - static_cast<int>(packed & 0xFF)) + std::abs(p[1] - static_cast<int>((packed >> 8) & 0xFF)) +
           std::abs(p[2] - static_cast<int>((packed >> 16) & 0xFF));
}

// How many pixels of the rectangle lie within `within` of the packed colour.
int PixelsNear(const FramePixels& f, int x0, int y0, int x1, int y1, uint32_t packed, int within) {
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) count += Distance(f, x, y, packed) < within ? 1 : 0;
    }
    return count;
}

// The mean difference per channel of two frames over a rectangle.
double MeanDifference(const FramePixels& a, const FramePixels& b, int x0, int y0, int x1, int y1) {
    long total = 0;
    long count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = Pixel(a, x, y);
            const uint8_t* q = Pixel(b, x, y);
            for (int c = 0; c < 3; ++c) total += std::abs(p[c] - q[c]);
            count += 3;
        }
    }
    return count ? static_cast<double>(total) / static_cast<double>(count) : 0.0;
}

class DragHoverWindow : public ProgramInProcess {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProgramInProcess::SetUp());
        // The pointer away from the timeline: a drop that went by the pointer instead of the hover would
        // miss the scene.
        ASSERT_EQ(RunTool({"xdotool", "mousemove", "4", "700"}), 0);
        // The window off the screen's corner, so that root and window coordinates differ.
        SDL_SetWindowPosition(GetMainWindow(), 24, 16);
        ThreeScenes();
        AppState& app = GetAppState();
        app.playheadTime = 20.5f;  // between two scenes: the marker stands alone
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
        lay = TimelineLayoutOfLastFrame();
        int x = 0;
        int y = 0;
        SDL_GetWindowPosition(GetMainWindow(), &x, &y);
        ASSERT_TRUE(x != 0 && y != 0) << "the window did not move";
        scale = GetUiScale() > 0.0f ? GetUiScale() : 1.0f;
    }
    void TearDown() override {
        NewProject();
        ProgramInProcess::TearDown();
    }
    float XOf(float t) const {
        return TimelineTimeToX(GetAppState(), TimelineTrackArea{lay.trackLeft, lay.trackWidth}, t);
    }
    int Px(float points) const { return static_cast<int>(std::lround(points * scale)); }
    // Frames run, and the source answers, until `done` holds (at most 20 s).
    bool RunUntil(XdndSender& source, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            RunMainLoopTurn();
            source.Serve();
            if (done()) return true;
        }
        return false;
    }
    // The middle of the "Hall" scene's block in the lane, window pixels.
    int HallX() const { return Px(XOf(15.0f)); }
    int LaneY() const { return Px(lay.sceneTop + lay.sceneHeight * 0.5f); }

    TimelineLayout lay;
    float scale = 1.0f;
};

bool MarkerLit(const AppState& app) {
    // What the timeline's drop marker draws from (ui/timeline/TimelineOverlays.cpp).
    return app.dragHasAudio && !app.paletteDropZoneHovered && !app.eventDropZoneHovered;
}

}  // namespace

TEST_F(DragHoverWindow, HoveringSoundFilesLightTheSceneOutlineAndTheDropMarkerUntilTheDragLeaves) {
    const unsigned long target = MainWindowXid();
    ASSERT_NE(target, 0u) << "the window tests run on X11";
    TempDir dir;
    const std::string sound = WriteSound(dir.path() + "/rain take.wav", 0.5);
    ASSERT_FALSE(sound.empty());
    XdndSender source(target);
    ASSERT_TRUE(source.Connected());
    source.SetUriList(FileUri(sound) + "\r\n");

    const FramePixels before = ScreenshotNextFrame("drag-hover-before.png");
    AppState& app = GetAppState();
    ASSERT_FALSE(app.dragHasAudio);

    source.Enter();
    source.Position(HallX(), LaneY());
    ASSERT_TRUE(RunUntil(source, [&] { return app.dragHasAudio && app.sceneDropTarget == 1; }))
        << "hover flags: audio " << app.dragHasAudio << ", scene " << app.sceneDropTarget;
    EXPECT_TRUE(DragHoverActive());
    EXPECT_EQ(source.selectionRequests, 1) << "the list is asked for once per drag";
    EXPECT_GE(source.acceptedStatusReplies, 1) << "SDL still answers the source";
    EXPECT_NEAR(app.dropPointX, static_cast<float>(HallX()) / scale, 1.0f);
    EXPECT_NEAR(app.dropPointY, static_cast<float>(LaneY()) / scale, 1.0f);
    EXPECT_TRUE(MarkerLit(app));
    EXPECT_TRUE(app.droppedAudioFiles.empty()) << "nothing is dropped yet";

    const FramePixels hover = ScreenshotNextFrame("drag-hover-scene-and-bed.png");
    ASSERT_EQ(hover.width, before.width);
    EXPECT_EQ(app.sceneDropTarget, 1);
    // The outline: 2 px in the accent colour just outside the block's left edge.
    const int outlineX = Px(XOf(11.0f) - 1.0f);
    EXPECT_LT(Distance(hover, outlineX, LaneY(), ColAccent()), Distance(before, outlineX, LaneY(), ColAccent()) - 30)
        << "outline at x " << outlineX;
    // The marker's label box right of the playhead, over the ruler.
    const int markerX = Px(std::floor(XOf(20.5f)));
    const int top = Px(lay.rulerTop - 2.0f);
    EXPECT_GT(MeanDifference(before, hover, markerX + Px(9.0f), top + Px(3.0f), markerX + Px(40.0f), top + Px(14.0f)),
              8.0)
        << "the marker's label at x " << markerX;
    // Over a scene the drop makes the scene's Bed: the label is drawn in the Bed colour, not the marker's.
    const auto labelPixels = [&](const FramePixels& f, uint32_t colour) {
        return PixelsNear(f, markerX + Px(9.0f), top + Px(3.0f), markerX + Px(60.0f), top + Px(16.0f), colour, 20);
    };
    const uint32_t bedColour = EventKindColor(kKindBed, 0xFF);
    EXPECT_GT(labelPixels(hover, bedColour), 4) << "\"Bed\" over the scene";
    EXPECT_EQ(labelPixels(hover, ColDropMarker()), 0);

    // The drag moves off the scenes into the track region: the outline goes, the marker stays and says
    // "Clips" in its own colour.
    source.Position(HallX(), Px(lay.trackRegionTop + lay.trackRegionHeight * 0.5f));
    ASSERT_TRUE(RunUntil(source, [&] { return app.sceneDropTarget == -1; }));
    EXPECT_TRUE(MarkerLit(app));
    const FramePixels tracks = ScreenshotNextFrame("drag-hover-tracks-and-clips.png");
    EXPECT_GT(labelPixels(tracks, ColDropMarker()), 4) << "\"Clips\" over the tracks";
    EXPECT_EQ(labelPixels(tracks, bedColour), 0);

    source.Leave();
    ASSERT_TRUE(RunUntil(source, [&] { return !app.dragHasAudio; }));
    RunMainLoopTurn();
    EXPECT_FALSE(DragHoverActive());
    EXPECT_FALSE(app.dragHasFolder || app.dragHasVideo);
    EXPECT_EQ(app.sceneDropTarget, -1);
    const FramePixels after = ScreenshotNextFrame("drag-hover-left.png");
    EXPECT_LT(MeanDifference(before, after, markerX + Px(9.0f), top + Px(3.0f), markerX + Px(40.0f), top + Px(14.0f)),
              2.0)
        << "the marker is gone";
    EXPECT_TRUE(app.droppedAudioFiles.empty());
    EXPECT_EQ(source.finishedReplies, 0) << "nothing was dropped";
}

// The drop itself still goes through SDL: the source's XdndDrop is answered by SDL, which fetches the list
// and delivers it; the sound lands as a Bed of the scene the hover lit, although the pointer is elsewhere.
TEST_F(DragHoverWindow, ADropLandsOnTheSceneTheHoverShowed) {
    const unsigned long target = MainWindowXid();
    ASSERT_NE(target, 0u);
    TempDir dir;
    const std::string sound = WriteSound(dir.path() + "/hall tone.wav", 0.5);
    ASSERT_FALSE(sound.empty());
    XdndSender source(target);
    ASSERT_TRUE(source.Connected());
    source.SetUriList(FileUri(sound) + "\r\n");
    AppState& app = GetAppState();
    const Project& project = GetProject();
    const size_t eventsBefore = project.events.size();

    source.Enter();
    source.Position(HallX(), LaneY());
    ASSERT_TRUE(RunUntil(source, [&] { return app.dragHasAudio && app.sceneDropTarget == 1; }));
    source.Drop();
    ASSERT_TRUE(RunUntil(source, [&] { return project.events.size() > eventsBefore && !app.dragHasAudio; }))
        << "the drop never landed";
    EXPECT_GE(source.finishedReplies, 1) << "SDL finished the drop with the source";
    EXPECT_EQ(source.selectionRequests, 2) << "once for the hover, once for SDL's drop";
    ASSERT_EQ(project.events.size(), eventsBefore + 1);
    const Event& bed = project.events.back();
    EXPECT_EQ(bed.shape, kKindBed);
    EXPECT_EQ(bed.sceneLink, 1) << "the scene under the hover, not under the pointer";
    RunMainLoopTurn();
    EXPECT_FALSE(DragHoverActive());
    EXPECT_EQ(app.sceneDropTarget, -1);
}

// A drag whose source never hands over its items (a file manager whose data failed to arrive) answers the
// request for them with nothing. SDL reads a drop's items from a property of its window that it leaves in
// place: without care the second drop would place the first drop's files again. It places nothing, the
// hover ends, and the toast says why.
TEST_F(DragHoverWindow, ADropWhoseSourceGivesNothingPlacesNothingAndNotTheLastDropsFiles) {
    const unsigned long target = MainWindowXid();
    ASSERT_NE(target, 0u);
    TempDir dir;
    const std::string sound = WriteSound(dir.path() + "/first take.wav", 0.5);
    ASSERT_FALSE(sound.empty());
    AppState& app = GetAppState();
    const Project& project = GetProject();
    const size_t eventsBefore = project.events.size();
    const int trackY = Px(lay.trackRegionTop + lay.trackRegionHeight * 0.5f);
    {
        XdndSender first(target);
        ASSERT_TRUE(first.Connected());
        first.SetUriList(FileUri(sound) + "\r\n");
        first.Enter();
        first.Position(HallX(), trackY);
        ASSERT_TRUE(RunUntil(first, [&] { return app.dragHasAudio; }));
        first.Drop();
        ASSERT_TRUE(RunUntil(first, [&] { return project.events.size() > eventsBefore && first.finishedReplies > 0; }))
            << "the first drop never landed";
    }
    ASSERT_EQ(project.events.size(), eventsBefore + 1);
    EXPECT_EQ(project.events.back().shape, kKindClip);

    XdndSender second(target);
    ASSERT_TRUE(second.Connected());
    second.RefuseData();
    app.toastText.clear();
    second.Enter();
    second.Position(HallX(), trackY);
    ASSERT_TRUE(RunUntil(second, [&] { return second.refusedRequests >= 1; })) << "the hover asks for the list";
    second.Drop();
    ASSERT_TRUE(RunUntil(second, [&] { return second.finishedReplies >= 1; })) << "SDL finishes the drop";
    EXPECT_EQ(second.refusedRequests, 2) << "the hover's ask and SDL's";
    for (int i = 0; i < 10; ++i) {
        RunMainLoopTurn();
        second.Serve();
    }
    EXPECT_EQ(project.events.size(), eventsBefore + 1) << "the first drop's file was placed again";
    EXPECT_TRUE(app.droppedAudioFiles.empty());
    EXPECT_FALSE(app.dragHasAudio || app.dragHasFolder || app.dragHasVideo) << "the hover ended";
    EXPECT_FALSE(DragHoverActive());
    // (app/DropTarget.h cannot be included beside X11's headers: its enum has a "None".)
    EXPECT_EQ(app.toastText, "Nothing placed \xE2\x80\x94 the drop brought no files");
}
