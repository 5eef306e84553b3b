#include "platform/XdndEvents.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "platform/MainWindow.h"
#include "platform/PointerState.h"

namespace {

// SDL's connection to the X server and the window the drag messages are sent to, with what this layer
// adds: the hidden window the file list is asked for on, and the atoms.
struct XdndLink {
    Display* display = nullptr;
    ::Window window = 0;
    ::Window root = 0;
    ::Window requestor = 0;
    Atom selection = None;  // XdndSelection
    Atom typeList = None;   // XdndTypeList
    Atom property = None;   // where the source puts the list on the hidden window
    Atom incr = None;
    XdndAtoms atoms;
};

XdndLink gLink;
bool gListening = false;
SDL_Window* gWindow = nullptr;
DragHover gHover;
// SDL's request for the items of the drop was answered with nothing, in this turn of the loop.
bool gDropRefused = false;

// A property is read in pieces of this many 32-bit units, until the server says nothing is left.
constexpr long kPropertyPiece = 16384;

// The whole of a property: its type, its format and its bytes (format 32 items as the server hands them
// to Xlib, one long each). False when the window has no such property.
bool ReadProperty(::Window window, Atom property, Atom* type, int* format, std::vector<unsigned char>* bytes) {
    bytes->clear();
    long offset = 0;
    for (;;) {
        Atom actualType = None;
        int actualFormat = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(gLink.display, window, property, offset, kPropertyPiece, False, AnyPropertyType,
                               &actualType, &actualFormat, &items, &after, &data) != Success) {
            return false;
        }
        if (actualType == None) {
            if (data) XFree(data);
            return false;
        }
        *type = actualType;
        *format = actualFormat;
        const size_t itemSize = actualFormat == 32 ? sizeof(long) : static_cast<size_t>(actualFormat / 8);
        const size_t size = static_cast<size_t>(items) * itemSize;
        if (data && size > 0) bytes->insert(bytes->end(), data, data + size);
        if (data) XFree(data);
        // The offset counts 32-bit units of the property as the server holds it.
        const long served = static_cast<long>(items) * (actualFormat == 0 ? 0 : actualFormat / 8);
        if (after == 0 || served < 4) return true;
        offset += served / 4;
    }
}

// The types a drag offers: the three of its XdndEnter, or the list on the source window.
std::vector<unsigned long> OfferedTypes(const XdndMessage& message) {
    std::vector<unsigned long> types;
    if (message.typeListOnSource) {
        Atom type = None;
        int format = 0;
        std::vector<unsigned char> bytes;
        if (ReadProperty(static_cast<::Window>(message.source), gLink.typeList, &type, &format, &bytes) &&
            type == XA_ATOM && format == 32) {
            const size_t count = bytes.size() / sizeof(long);
            for (size_t i = 0; i < count; ++i) {
                unsigned long atom = 0;
                std::memcpy(&atom, bytes.data() + i * sizeof(long), sizeof(atom));
                types.push_back(atom);
            }
        }
    }
    for (unsigned long atom : message.types) {
        if (atom != None) types.push_back(atom);
    }
    return types;
}

// A position on the root window in the window's points.
DragHoverPoint WindowPoint(int rootX, int rootY) {
    int x = rootX;
    int y = rootY;
    ::Window child = 0;
    XTranslateCoordinates(gLink.display, gLink.root, gLink.window, rootX, rootY, &x, &y, &child);
    const float scale = GetUiScale() > 0.0f ? GetUiScale() : 1.0f;
    DragHoverPoint point;
    point.x = static_cast<float>(x) / scale;
    point.y = static_cast<float>(y) / scale;
    if (const std::optional<PointerNow> now = QueryPointerNow(gWindow)) point.altHeld = now->altHeld;
    return point;
}

void OnClientMessage(const XClientMessageEvent& event) {
    if (event.window != gLink.window) return;
    XdndClientMessage raw;
    raw.messageType = event.message_type;
    raw.format = event.format;
    for (size_t i = 0; i < raw.data.size(); ++i) raw.data[i] = event.data.l[i];
    const XdndMessage message = DecodeXdndMessage(gLink.atoms, raw);
    AppState& app = GetAppState();
    switch (message.kind) {
        case XdndKind::Enter:
            gHover.Enter(app, message.source, OffersUriList(gLink.atoms, OfferedTypes(message)));
            break;
        case XdndKind::Position:
            if (gHover.Position(app, message.source, WindowPoint(message.rootX, message.rootY))) {
                XDeleteProperty(gLink.display, gLink.requestor, gLink.property);
                XConvertSelection(gLink.display, gLink.selection, gLink.atoms.uriList, gLink.property, gLink.requestor,
                                  message.time != 0 ? static_cast<Time>(message.time) : CurrentTime);
                XFlush(gLink.display);
            }
            break;
        case XdndKind::Leave:
            gHover.Leave(app, message.source);
            break;
        case XdndKind::Drop:
            gHover.Dropped(message.source);
            break;
        default:  // not a drag message
            break;
    }
}

// The source's answer to SDL's request for the items of a drop. SDL reads them from the PRIMARY property
// of its window, as it finds it, before this event is taken: it never deletes them, so a later source that
// gives nothing would have SDL deliver the items of the drop before. They are deleted once read, and a
// drop whose source gave nothing ends here with nothing placed.
void OnDropTransferAnswered(const XSelectionEvent& event) {
    XDeleteProperty(gLink.display, gLink.window, XA_PRIMARY);
    XFlush(gLink.display);
    if (event.property != None) return;
    gDropRefused = true;
    gHover.DropRefused(GetAppState());
}

// The source's answer to the request for its file list, on the hidden window.
void OnSelectionNotify(const XSelectionEvent& event) {
    if (event.requestor == gLink.window && event.selection == gLink.selection) {
        OnDropTransferAnswered(event);
        return;
    }
    if (event.requestor != gLink.requestor || event.selection != gLink.selection) return;
    const unsigned long source = gHover.Source();
    if (event.property == None) {
        gHover.ListRefused(source);
        return;
    }
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;
    const bool read = ReadProperty(gLink.requestor, event.property, &type, &format, &bytes);
    XDeleteProperty(gLink.display, gLink.requestor, event.property);
    // A list too large for one property would come in pieces (INCR); a file list never is, and the drop
    // itself still delivers it.
    if (!read || format != 8 || type == gLink.incr) {
        gHover.ListRefused(source);
        return;
    }
    const std::string text(bytes.begin(), bytes.end());
    gHover.ListArrived(GetAppState(), source, ParseUriList(text));
}

}  // namespace

bool StartDragHover(SDL_Window* window) {
    StopDragHover();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 ||
        !info.info.x11.display) {
        const char* driver = SDL_GetCurrentVideoDriver();
        std::printf("[UI] Hover feedback for dragged files is unavailable with the \"%s\" video driver (X11 "
                    "only); drop zones light up when the files are dropped\n",
                    driver ? driver : "none");
        std::fflush(stdout);
        return false;
    }
    gWindow = window;
    gLink.display = info.info.x11.display;
    gLink.window = info.info.x11.window;
    XWindowAttributes attributes;
    gLink.root = XGetWindowAttributes(gLink.display, gLink.window, &attributes) ? attributes.root
                                                                                : DefaultRootWindow(gLink.display);
    gLink.atoms.enter = XInternAtom(gLink.display, "XdndEnter", False);
    gLink.atoms.position = XInternAtom(gLink.display, "XdndPosition", False);
    gLink.atoms.leave = XInternAtom(gLink.display, "XdndLeave", False);
    gLink.atoms.drop = XInternAtom(gLink.display, "XdndDrop", False);
    gLink.atoms.uriList = XInternAtom(gLink.display, "text/uri-list", False);
    gLink.selection = XInternAtom(gLink.display, "XdndSelection", False);
    gLink.typeList = XInternAtom(gLink.display, "XdndTypeList", False);
    gLink.property = XInternAtom(gLink.display, "QUORVANE_DRAG_HOVER", False);
    gLink.incr = XInternAtom(gLink.display, "INCR", False);
    XSetWindowAttributes none = {};
    gLink.requestor = XCreateWindow(gLink.display, gLink.root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                                    &none);
    XFlush(gLink.display);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    gListening = true;
    return true;
}

bool HandleDragHoverEvent(const SDL_Event& event) {
    if (event.type == SDL_MOUSEBUTTONDOWN) {
        // A press reaches the window only when no drag holds the pointer: a hover never left is over.
        if (gHover.Active()) gHover.Reset(GetAppState());
        return false;
    }
    if (event.type != SDL_SYSWMEVENT) return false;
    const SDL_SysWMmsg* message = event.syswm.msg;
    if (!gListening || !message || message->subsystem != SDL_SYSWM_X11) return true;
    const XEvent& x = message->msg.x11.event;
    if (x.type == ClientMessage) {
        OnClientMessage(x.xclient);
    } else if (x.type == SelectionNotify) {
        OnSelectionNotify(x.xselection);
    }
    return true;
}

std::optional<DragHoverPoint> TakeDragHoverDropPoint() { return gHover.TakeDropPoint(); }

bool DropTransferRefused() { return gDropRefused; }

void ClearDropTransferRefused() { gDropRefused = false; }

bool DragHoverActive() { return gHover.Active(); }

void StopDragHover() {
    if (gHover.Active()) gHover.Reset(GetAppState());
    if (!gListening) return;
    gListening = false;
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_EventState(SDL_SYSWMEVENT, SDL_DISABLE);
    if (gLink.display && gLink.requestor) XDestroyWindow(gLink.display, gLink.requestor);
    if (gLink.display) XFlush(gLink.display);
    gLink = XdndLink{};
    gWindow = nullptr;
    gDropRefused = false;
}
