#pragma once
// The OpenGL device the main window is drawn with, the drawing of one frame, and the textures the user
// interface draws (images, video frames, the frozen frame of the busy overlay).

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SDL_Window;
struct BusyJob;

// An image of the frame buffer, rows top to bottom, 4 bytes (RGBA) per pixel.
struct FramePixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

// Creates an OpenGL 3.3 core context for the window, makes it current and turns on vertical sync.
bool CreateGraphicsDevice(SDL_Window* window, std::string* error);
// Releases the frozen-frame texture and the context.
void ReleaseGraphicsDevice();
void* GetGraphicsContext();

// Draws one frame: applies a pending resize, starts a user-interface frame in logical points (window
// size divided by the UI scale), lets DrawUI draw it (an exception ends only that frame's drawing),
// clears to the background colour, renders, serves a frozen-frame request of the busy job, hands the
// pixels to the thumbnail writer when a thumbnail is pending, serves a pending read-back and presents
// with vertical sync. Where vertical sync does not wait (Xvfb; see FramePacing), a frame that would start
// less than 1/60 s after the previous one first sleeps out the rest.
// Returns at once when called while a frame is being drawn or when the program is not running.
void RenderFrame();

// What RenderFrame draws between starting and rendering the user-interface frame: DrawUI unless a test
// puts something else there. Null restores DrawUI.
void SetFrameContent(void (*content)());

// The main loop's running flag: frames are drawn only while it is on.
void SetFramesRunning(bool running);

// While on, keyboard navigation is off for the next frames (a completion list that owns the arrow keys).
void SetNavigationPause(bool paused);
// Whether the pause is on (the frame loop reads it before starting a frame).
bool NavigationPaused();

// Frames presented since the device was created.
uint64_t PresentedFrameCount();

// ---- Frame pacing ----

// Whether frames need the limiter of RenderFrame. Vertical sync paces frames by holding the swap back
// until the display takes the frame; where it does not (Xvfb, drivers that ignore the swap interval, a
// swap interval that could not be set), the limiter spaces frames by at least 1/60 s instead.
// The decision is taken once per device: at once when the swap interval could not be set, else from the
// median swap time of the first kPacingSamples frames that started right after the previous swap (the
// loop did not wait in between, so a pacing swap has to wait for the display). Until then the limiter is
// off.
class FramePacing {
public:
    static constexpr int kPacingSamples = 30;
    // A frame that starts at most this long after the previous swap returned is back to back.
    static constexpr std::chrono::microseconds kBackToBack{1000};
    // A median swap shorter than this is a swap that does not wait for the display.
    static constexpr std::chrono::microseconds kImmediateSwap{2000};

    explicit FramePacing(bool swapIntervalSet = true);
    // One presented frame: the time from the previous swap's return to this frame's start, and how long
    // this frame's swap took.
    void AddFrame(std::chrono::microseconds sincePreviousSwap, std::chrono::microseconds swap);
    bool Decided() const { return decided_; }
    bool LimiterEngaged() const { return limiter_; }

private:
    bool decided_ = false;
    bool limiter_ = false;
    std::vector<std::chrono::microseconds> swaps_;
};

// The current device's pacing: whether the frame limiter is on, and whether that is decided yet.
const FramePacing& CurrentFramePacing();

// ---- Logical points ----

// The mouse position the user interface sees: the window position divided by the UI scale. An unknown
// position stays unknown, and so does a position outside the window while no button is held (a drag
// that leaves the window keeps its position).
ImVec2 ToLogicalMousePosition(ImVec2 windowPosition, float uiScale, float windowWidth, float windowHeight,
                              bool anyButtonDown);

// ---- Reading the frame back ----

// Reads the frame drawn so far back from the GL back buffer (before it is presented).
FramePixels ReadBackFrame();

// Asks the next frame to hand its pixels, read back after drawing and before presenting, to `receiver`.
void RequestFrameReadBack(std::function<void(FramePixels&&)> receiver);

// The project-thumbnail writer: while the application state holds a pending thumbnail path, each frame
// hands it the frame's pixels; the writer writes the file and empties the path. Without a writer the
// path stays pending.
using ThumbnailWriter = std::function<void(FramePixels&&)>;
void SetThumbnailWriter(ThumbnailWriter writer);

// ---- The frozen frame of the busy overlay ----

// Copies the back buffer into the frozen-frame texture (made again only when the size changes) and
// returns it, or null when the copy could not be made.
ImTextureID CaptureFrameSnapshot();

// A frozen-frame request that cannot be served twice in a row is given up: the job then starts and its
// overlay draws without the picture, instead of never starting.
inline constexpr int kSnapshotAttempts = 2;
struct SnapshotRequestState {
    int failedAttempts = 0;
};
// Serves the busy job's frozen-frame request with `capture`: on success the texture goes to the job's
// snapshot and the request is cleared; after kSnapshotAttempts failures the request is cleared without one.
void ServeFrozenFrameRequest(BusyJob& job, SnapshotRequestState& state, const std::function<ImTextureID()>& capture);

// Texture coordinates for drawing the frozen frame upright: GL keeps rows bottom-up.
struct TextureUVs {
    ImVec2 uv0;
    ImVec2 uv1;
};
TextureUVs FrozenFrameUVs();

// The colour the frame being drawn is cleared to before its draw lists are rendered, for this frame
// only (opaque; the alpha is ignored). The busy overlay dims its frozen frame against it.
void SetFrameClearColour(ImU32 colour);

// ---- Font atlas ----

// Makes the renderer's device objects (the first time after the back end is initialised, before its
// first frame) and uploads the built font atlas as a one-channel texture that reads as white with the
// glyph coverage in alpha: a quarter of the RGBA upload the renderer would make (tens of megabytes with
// the icon font merged into every size). The atlas is never converted to RGBA on the way. Frees the
// atlas's pixels on the CPU side. Call after the renderer back end is initialised and after every
// rebuild of the atlas. False when no texture was made: the atlas then has none, and
// UseRendererFontTexture is the way out.
bool UploadFontAtlas();
// The fall-back when UploadFontAtlas fails: the renderer back end's own RGBA font texture, so text never
// samples texture 0. False when that cannot be made either.
bool UseRendererFontTexture();
// Deletes that texture and forgets the renderer's device objects; call before the renderer back end
// shuts down.
void ReleaseFontAtlas();

// ---- Image textures (logo, video frames) ----

// A texture of `width` by `height` RGBA pixels, rows top to bottom; null when the size is not positive
// or the device cannot make it.
ImTextureID CreateImageTexture(const uint8_t* rgba, int width, int height);
// Replaces the texture's pixels; a new size re-makes its storage. False for a null texture or bad size.
bool UpdateImageTexture(ImTextureID texture, const uint8_t* rgba, int width, int height);
void DestroyImageTexture(ImTextureID texture);
