#include "platform/DropEvents.h"

#include <SDL.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/DropTarget.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "platform/PointerState.h"
#include "platform/XdndEvents.h"

namespace {

// The items of the drop that is arriving (between SDL_DROPBEGIN and SDL_DROPCOMPLETE), then of the drop
// waiting for its hovering frame.
struct DropPlace {
    float x = 0.0f;  // points
    float y = 0.0f;
    bool altHeld = false;
};

std::vector<std::string> gArriving;
std::vector<std::string> gWaiting;
DropPlace gWaitingPlace;   // where the waiting drop was let go
bool gDropWaiting = false;
uint64_t gHoverFrame = 0;  // frames presented when the waiting drop started hovering

// Where the pointer is now, in the window's points, and whether Alt is held. SDL's own mouse state is
// not updated while another program drags over the window, so the display server is asked first.
DropPlace CurrentDropPlace() {
    SDL_Window* window = GetMainWindow();
    const float scale = GetUiScale() > 0.0f ? GetUiScale() : 1.0f;
    DropPlace place;
    if (const std::optional<PointerNow> now = QueryPointerNow(window)) {
        place.x = static_cast<float>(now->x) / scale;
        place.y = static_cast<float>(now->y) / scale;
        place.altHeld = now->altHeld;
        return place;
    }
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
    SDL_GetGlobalMouseState(&x, &y);
    if (window) SDL_GetWindowPosition(window, &windowX, &windowY);
    place.x = static_cast<float>(x - windowX) / scale;
    place.y = static_cast<float>(y - windowY) / scale;
    place.altHeld = (SDL_GetModState() & KMOD_ALT) != 0;
    return place;
}

void TakeWaitingDrop() {
    if (!gDropWaiting) return;
    gDropWaiting = false;
    const std::vector<std::string> paths = std::exchange(gWaiting, {});
    Drop(GetAppState(), paths, gWaitingPlace.x, gWaitingPlace.y, gWaitingPlace.altHeld, PathIsFolder);
}

}  // namespace

bool HandleDropEvent(const SDL_Event& event) {
    switch (event.type) {
        case SDL_DROPBEGIN:
            // A drop still waiting for its hovering frame is not kept from the user by a second one.
            TakeWaitingDrop();
            gArriving.clear();
            return true;
        case SDL_DROPFILE:
        case SDL_DROPTEXT: {
            char* text = event.drop.file;
            if (event.type == SDL_DROPFILE && text && *text) gArriving.emplace_back(text);
            SDL_free(text);
            return true;
        }
        case SDL_DROPCOMPLETE: {
            TakeWaitingDrop();
            // Every drop starts from an empty list: only the items that arrived since its SDL_DROPBEGIN
            // are its own.
            gWaiting = std::exchange(gArriving, {});
            gWaitingPlace = CurrentDropPlace();
            // The drop lands where its hover showed it would (Alt is read at the drop).
            if (const std::optional<DragHoverPoint> hovered = TakeDragHoverDropPoint()) {
                gWaitingPlace.x = hovered->x;
                gWaitingPlace.y = hovered->y;
            }
            AppState& app = GetAppState();
            if (DropTransferRefused()) {
                // The source gave nothing for this drop (and has been told so): whatever SDL delivered in
                // its place is not the drop's.
                gWaiting.clear();
                DragLeave(app);
                return true;
            }
            if (gWaiting.empty()) {
                // Only text, or nothing at all: nothing to place.
                DragLeave(app);
                ShowNothingDroppedToast(app);
                return true;
            }
            if (DragEnter(app, gWaiting, gWaitingPlace.x, gWaitingPlace.y, PathIsFolder) == DropEffect::Copy) {
                DragOver(app, gWaitingPlace.x, gWaitingPlace.y, gWaitingPlace.altHeld);
                gDropWaiting = true;
                gHoverFrame = PresentedFrameCount();
            } else {
                gWaiting.clear();
            }
            return true;
        }
        default:
            return false;
    }
}

void ServePendingDrop() {
    // A refused transfer speaks only for the events of the turn that brought its answer.
    ClearDropTransferRefused();
    if (gDropWaiting && PresentedFrameCount() > gHoverFrame) TakeWaitingDrop();
}

void DiscardPendingDrops() {
    if (gDropWaiting) DragLeave(GetAppState());
    gDropWaiting = false;
    gWaiting.clear();
    gArriving.clear();
    if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_DROPFILE, SDL_DROPCOMPLETE) > 0) {
        if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) SDL_free(event.drop.file);
    }
}
