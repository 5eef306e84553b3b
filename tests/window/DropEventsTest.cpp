#include <gtest/gtest.h>
#include <SDL.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DropTarget.h"
#include "app/DrawUI.h"
#include "app/Startup.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "support/TempDir.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"
#include "window/WindowInput.h"

namespace {

using Paths = std::vector<std::string>;

// SDL's allocator with a count of the frees of the blocks a test watches. The originals do the work, so
// blocks allocated before the counter was put in place are freed as they always were.
class FreeCounter {
public:
    FreeCounter() {
        SDL_GetMemoryFunctions(&malloc_, &calloc_, &realloc_, &free_);
        instance_ = this;
        SDL_SetMemoryFunctions(malloc_, calloc_, realloc_, &CountingFree);
    }
    ~FreeCounter() {
        SDL_SetMemoryFunctions(malloc_, calloc_, realloc_, free_);
        instance_ = nullptr;
    }
    FreeCounter(const FreeCounter&) = delete;
    FreeCounter& operator=(const FreeCounter&) = delete;

    // A copy of `text` that SDL hands over the way it hands over a dropped file's path.
    char* Watch(const std::string& text) {
        char* copy = SDL_strdup(text.c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        frees_[copy] = 0;
        return copy;
    }
    int Frees(char* block) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frees_[block];
    }

private:
    static void SDLCALL CountingFree(void* block) {
        FreeCounter* self = instance_;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            auto it = self->frees_.find(block);
            if (it != self->frees_.end()) ++it->second;
        }
        self->free_(block);
    }

    static inline FreeCounter* instance_ = nullptr;
    SDL_malloc_func malloc_ = nullptr;
    SDL_calloc_func calloc_ = nullptr;
    SDL_realloc_func realloc_ = nullptr;
    SDL_free_func free_ = nullptr;
    std::mutex mutex_;
    std::map<void*, int> frees_;
};

// What each frame saw of the drop: the hover flags and what had landed.
struct SeenFrame {
    bool folder = false;
    bool audio = false;
    bool video = false;
    Paths folders;
    Paths audioFiles;
    std::string videoPath;
    bool altHeld = false;
};
std::vector<SeenFrame> gSeen;
// The toast each frame ends with. A frame that takes a dropped folder shows that it queued it; a later one
// replaces that with the scan's own report once the scan ends, which a slow build's frames may well see.
std::vector<std::string> gToastsAfter;

void RecordFrame() {
    const AppState& app = GetAppState();
    gSeen.push_back(SeenFrame{app.dragHasFolder, app.dragHasAudio, app.dragHasVideo, app.droppedFolders,
                              app.droppedAudioFiles, app.droppedVideoPath, app.dropAltHeld});
}

// The program's own frame, seen as it starts.
void RecordAndDrawFrame() {
    RecordFrame();
    DrawUI();
    gToastsAfter.push_back(GetAppState().toastText);
}

// Whether some frame ended with `toast` on show.
bool SomeFrameShowed(const std::string& toast) {
    return std::find(gToastsAfter.begin(), gToastsAfter.end(), toast) != gToastsAfter.end();
}

void ClearDropState() {
    AppState& app = GetAppState();
    app.droppedFolders.clear();
    app.droppedAudioFiles.clear();
    app.droppedVideoPath.clear();
    app.dropAltHeld = false;
    app.dragHasFolder = app.dragHasAudio = app.dragHasVideo = false;
}

class DropEvents : public ProgramInProcess {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProgramInProcess::SetUp());
        ClearDropState();
    }
    void TearDown() override {
        SetFrameContent(nullptr);
        ClearDropState();
        ProgramInProcess::TearDown();
    }
};

}  // namespace

// SDL hands the receiver of a drop each dropped path to free. The drop is one hovering frame (the hover
// flags, so the panels can light their drop zones) and then the items, sorted, in the next frame; every
// path is freed once, taken or not, and so is dropped text.
TEST_F(DropEvents, EveryDroppedPathIsFreedAndTheDropLandsAfterOneHoveringFrame) {
    TempDir dir;
    const std::string folder = dir.path() + "/Foley";
    dir.Write("Foley/steps.wav", "x");
    const struct {
        const char* what;
        Paths paths;
        bool withText;
        SeenFrame hover;
        SeenFrame landed;
    } cases[] = {
        {"a folder, two WAV files and a text file",
         {folder, "/s/a.wav", "/s/notes.txt", "/s/b.WAV"},
         false,
         {true, true, false, {}, {}, "", false},
         {false, false, false, {folder}, {"/s/a.wav", "/s/b.WAV"}, "", false}},
        {"two videos and dropped text", {"/v/one.mp4", "/v/CLIP.MOV"}, true, {false, false, true, {}, {}, "", false},
         {false, false, false, {}, {}, "/v/CLIP.MOV", false}},
        {"nothing the program takes", {"/a/archive.tar"}, false, {}, {}},
    };
    for (const auto& c : cases) {
        ClearDropState();
        gSeen.clear();
        SetFrameContent(RecordFrame);
        std::vector<char*> handedOver;
        {
            FreeCounter counter;
            PushDrop(SDL_DROPBEGIN, nullptr);
            for (const std::string& path : c.paths) {
                handedOver.push_back(counter.Watch(path));
                PushDrop(SDL_DROPFILE, handedOver.back());
            }
            if (c.withText) {
                handedOver.push_back(counter.Watch("some dragged text"));
                PushDrop(SDL_DROPTEXT, handedOver.back());
            }
            PushDrop(SDL_DROPCOMPLETE, nullptr);
            for (int i = 0; i < 3; ++i) RunMainLoopTurn();
            for (char* block : handedOver) EXPECT_EQ(counter.Frees(block), 1) << c.what;
        }
        SetFrameContent(nullptr);
        ASSERT_EQ(gSeen.size(), 3u) << c.what;
        const SeenFrame& hover = gSeen[0];
        EXPECT_EQ(hover.folder, c.hover.folder) << c.what;
        EXPECT_EQ(hover.audio, c.hover.audio) << c.what;
        EXPECT_EQ(hover.video, c.hover.video) << c.what;
        EXPECT_TRUE(hover.folders.empty() && hover.audioFiles.empty() && hover.videoPath.empty())
            << c.what << ": nothing lands in the hovering frame";
        for (const SeenFrame& landed : {gSeen[1], gSeen[2]}) {
            EXPECT_FALSE(landed.folder || landed.audio || landed.video) << c.what;
            EXPECT_EQ(landed.folders, c.landed.folders) << c.what;
            EXPECT_EQ(landed.audioFiles, c.landed.audioFiles) << c.what;
            EXPECT_EQ(landed.videoPath, c.landed.videoPath) << c.what;
        }
    }
}

// Alt held on the keyboard when audio files are dropped is recorded with the drop.
TEST_F(DropEvents, AltHeldAtTheDropIsRecorded) {
    ASSERT_EQ(RunTool({"xdotool", "keydown", "alt"}), 0);
    SetFrameContent(RecordFrame);
    gSeen.clear();
    PushDrop(SDL_DROPBEGIN, nullptr);
    PushDrop(SDL_DROPFILE, SDL_strdup("/s/a.wav"));
    PushDrop(SDL_DROPCOMPLETE, nullptr);
    for (int i = 0; i < 2; ++i) RunMainLoopTurn();
    ASSERT_EQ(RunTool({"xdotool", "keyup", "alt"}), 0);
    SetFrameContent(nullptr);
    ASSERT_EQ(gSeen.size(), 2u);
    EXPECT_TRUE(gSeen[1].altHeld);
    EXPECT_EQ(gSeen[1].audioFiles, Paths{"/s/a.wav"});
}

// The frames of the program itself take the drop: a dropped folder goes to the sound library's queue.
TEST_F(DropEvents, ADroppedFolderReachesTheProgramsFrame) {
    TempDir dir;
    dir.Write("Rain/drops.wav", "x");
    gToastsAfter.clear();
    SetFrameContent(RecordAndDrawFrame);
    PushDrop(SDL_DROPBEGIN, nullptr);
    PushDrop(SDL_DROPFILE, SDL_strdup((dir.path() + "/Rain").c_str()));
    PushDrop(SDL_DROPCOMPLETE, nullptr);
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    SetFrameContent(nullptr);
    const AppState& app = GetAppState();
    EXPECT_TRUE(app.droppedFolders.empty()) << "the frame took the folder";
    EXPECT_TRUE(SomeFrameShowed("Adding 1 folder to the library"));
}

// Sound files and a folder dropped together, as a file manager hands them over: one frame hovers with what
// the drag carries, then each sound becomes a Clip as long as its file and the folder goes to the library.
TEST_F(DropEvents, DroppedSoundFilesBecomeClipsOfTheirLengthAndTheFolderGoesToTheLibrary) {
    TempDir dir;
    dir.Write("Rain/drops.wav", "x");
    const double seconds[2] = {0.5, 1.25};
    Paths sounds;
    for (int i = 0; i < 2; ++i) {
        const std::string path = dir.path() + "/take " + std::to_string(i) + ".wav";
        SF_INFO info = {};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        std::vector<float> samples(static_cast<size_t>(seconds[i] * 48000.0));
        for (size_t j = 0; j < samples.size(); ++j) samples[j] = 0.3f * std::sin(0.05f * static_cast<float>(j));
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
        sounds.push_back(path);
    }
    const size_t eventsBefore = GetProject().events.size();
    gSeen.clear();
    gToastsAfter.clear();
    SetFrameContent(RecordAndDrawFrame);
    PushDrop(SDL_DROPBEGIN, nullptr);
    PushDrop(SDL_DROPFILE, SDL_strdup(sounds[0].c_str()));
    PushDrop(SDL_DROPFILE, SDL_strdup((dir.path() + "/Rain").c_str()));
    PushDrop(SDL_DROPFILE, SDL_strdup(sounds[1].c_str()));
    PushDrop(SDL_DROPCOMPLETE, nullptr);
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    SetFrameContent(nullptr);
    ASSERT_GE(gSeen.size(), 2u);
    EXPECT_TRUE(gSeen[0].audio && gSeen[0].folder) << "the hovering frame knows what the drag carries";
    EXPECT_FALSE(gSeen[1].audio || gSeen[1].folder);

    const Project& project = GetProject();
    ASSERT_EQ(project.events.size(), eventsBefore + 2);
    for (size_t i = 0; i < 2; ++i) {
        const Event& clip = project.events[eventsBefore + i];
        EXPECT_EQ(clip.shape, kKindClip);
        EXPECT_NEAR(clip.duration, seconds[i], 0.002) << sounds[i];
    }
    const AppState& app = GetAppState();
    EXPECT_TRUE(app.droppedAudioFiles.empty() && app.droppedFolders.empty()) << "the frame took both";
    EXPECT_TRUE(SomeFrameShowed("Adding 1 folder to the library"));
    // The clips and their layers go, so the tests after this one start from an empty project.
    NewProject();
}

// Each drop places only its own files. After a drop of two sounds, a drop that brings no file (SDL's
// begin and complete with nothing between, a complete alone, or only text) places nothing, neither its
// own nor the last drop's, and says so; files of a drop whose complete never came are not the next drop's.
TEST_F(DropEvents, ADropWithoutFilesPlacesNothingAndNotTheLastDropsFiles) {
    SetFrameContent(RecordAndDrawFrame);
    const Paths last = {"/s/first.wav", "/s/second.wav"};
    PushDrop(SDL_DROPBEGIN, nullptr);
    for (const std::string& path : last) PushDrop(SDL_DROPFILE, SDL_strdup(path.c_str()));
    PushDrop(SDL_DROPCOMPLETE, nullptr);
    gSeen.clear();
    for (int i = 0; i < 2; ++i) RunMainLoopTurn();
    ASSERT_EQ(gSeen.size(), 2u);
    ASSERT_EQ(gSeen[1].audioFiles, last) << "the first drop lands";
    const struct {
        const char* what;
        std::vector<SDL_EventType> events;  // SDL_DROPFILE takes the next of `files`
        Paths files;
        Paths landed;
        bool toast;
    } cases[] = {
        {"begin and complete", {SDL_DROPBEGIN, SDL_DROPCOMPLETE}, {}, {}, true},
        {"a complete alone", {SDL_DROPCOMPLETE}, {}, {}, true},
        {"only text", {SDL_DROPBEGIN, SDL_DROPTEXT, SDL_DROPCOMPLETE}, {}, {}, true},
        {"a drop cut short, then one of its own",
         {SDL_DROPBEGIN, SDL_DROPFILE, SDL_DROPBEGIN, SDL_DROPFILE, SDL_DROPCOMPLETE},
         {"/s/lost.wav", "/s/own.wav"},
         {"/s/own.wav"},
         false},
    };
    for (const auto& c : cases) {
        ClearDropState();
        GetAppState().toastText.clear();
        size_t next = 0;
        for (const SDL_EventType type : c.events) {
            if (type == SDL_DROPFILE) {
                PushDrop(type, SDL_strdup(c.files[next++].c_str()));
            } else if (type == SDL_DROPTEXT) {
                PushDrop(type, SDL_strdup("some dragged text"));
            } else {
                PushDrop(type, nullptr);
            }
        }
        gSeen.clear();
        gToastsAfter.clear();
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
        ASSERT_EQ(gSeen.size(), 3u) << c.what;
        for (const SeenFrame& frame : gSeen) {
            EXPECT_NE(frame.audioFiles, last) << c.what << ": the last drop's files came again";
            EXPECT_TRUE(frame.folders.empty() && frame.videoPath.empty()) << c.what;
        }
        EXPECT_EQ(gSeen[1].audioFiles, c.landed) << c.what;
        EXPECT_EQ(SomeFrameShowed(kNothingDroppedText), c.toast) << c.what;
    }
    SetFrameContent(nullptr);
}

// Drop events still queued when the program quits are freed with it.
TEST(DropEventsAtQuit, QueuedDropsAreFreedAtShutdown) {
    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode));
    RunMainLoopTurn();
    FreeCounter counter;
    char* path = counter.Watch("/s/late.wav");
    PushDrop(SDL_DROPBEGIN, nullptr);
    PushDrop(SDL_DROPFILE, path);
    ShutDown();
    EXPECT_EQ(counter.Frees(path), 1);
    EXPECT_TRUE(GetAppState().droppedAudioFiles.empty());
}
