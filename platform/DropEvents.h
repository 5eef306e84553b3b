#pragma once
// SDL's drop events, handed to the window's drop target (app/DropTarget.h). SDL delivers a drop all at
// once when the user lets go: SDL_DROPBEGIN, one SDL_DROPFILE per item and SDL_DROPCOMPLETE, with no
// pointer position while the drag hovers (on X11 the drag's own messages give the hover, see
// platform/XdndEvents.h). A drop is handled as one hovering frame, drawn with the hover flags and the
// drop point so that the panels light their drop zones, followed by the drop itself before the next
// frame. The drop point is where the drag was last seen hovering, when it was, else the pointer's.

union SDL_Event;

// Takes one event. The drop events are this layer's (true); anything else is left alone (false). SDL
// gives the receiver the text of SDL_DROPFILE and SDL_DROPTEXT to free: it is freed here, whatever
// becomes of the item (text drops are not taken).
bool HandleDropEvent(const SDL_Event& event);

// Once per turn, before the frame: a drop whose hovering frame has been drawn is taken.
void ServePendingDrop();

// At shutdown: a drop not taken yet is forgotten, with its hover flags, and the text of drop events
// still waiting in SDL's queue is freed.
void DiscardPendingDrops();
