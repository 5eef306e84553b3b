#pragma once
// Hover feedback for files dragged over the window from another program, read from the X drag-and-drop
// messages the drag source sends the window. They come through SDL's window-manager events
// (SDL_SYSWMEVENT), which SDL produces for every X event once they are enabled; SDL itself still answers
// the source and delivers the drop (platform/DropEvents.h). The decoding and the hover session are in
// platform/DragHover.h.
//
// While a drag hovers: its XdndEnter starts a session, each XdndPosition moves the drop point (translated
// from root to window pixels and divided by the UI scale, like the drop's own point) and, the first
// time, asks the source for its file list (text/uri-list) on a hidden window of this layer, so SDL never
// mistakes the reply for the drop; the list sets the hover flags of the drop target. XdndLeave clears
// them; after XdndDrop the hover keeps them until SDL's drop arrives, which lands at the hovered point.
// Without X11 (a Wayland session without X) there are no such messages: one log line says so, and a drop
// shows its drop zones only in the frame it lands, as before.

#include <optional>

#include "platform/DragHover.h"

union SDL_Event;
struct SDL_Window;

// Starts listening to the drag messages sent to `window`. Returns false (after the log line) where the
// display is not X11.
bool StartDragHover(SDL_Window* window);

// Takes one event. Window-manager events are this layer's (true), whatever they carry; nothing else reads
// them. A mouse press on the window ends a hover that was never left (false: the press goes on).
bool HandleDragHoverEvent(const SDL_Event& event);

// For the drop SDL delivers: where the drag was last seen hovering over the window, when it was; the
// hover ends either way.
std::optional<DragHoverPoint> TakeDragHoverDropPoint();

// Whether the source of the drop being delivered answered SDL's request for its items with nothing (it
// failed to give them): the hover has ended and the drop places nothing, whatever SDL delivers for it in
// the same turn of the loop. Cleared once per turn, after the events (ClearDropTransferRefused).
bool DropTransferRefused();
void ClearDropTransferRefused();

// Whether a drag from another program hovers over the window now (between XdndEnter and XdndLeave or
// the drop).
bool DragHoverActive();

// At shutdown, before the window goes: stops listening, clears a hover and destroys the hidden window.
void StopDragHover();
