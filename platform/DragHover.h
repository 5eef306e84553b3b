#pragma once
// Hover feedback for files dragged over the window from another program, from the X drag-and-drop
// protocol (XDND). SDL answers the drag source itself and hands over the items only when they are let
// go; the source's own messages (XdndEnter, XdndPosition, XdndLeave, XdndDrop) say while the drag
// hovers where the pointer is. This file holds what needs no display: the decoding of those messages,
// the reading of the offered file list (text/uri-list) and the hover session that drives the window's
// drop target (app/DropTarget.h). platform/XdndEvents.h connects it to the X server.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AppState;

// The atoms the decoding compares with, as the X server numbered them.
struct XdndAtoms {
    unsigned long enter = 0;
    unsigned long position = 0;
    unsigned long leave = 0;
    unsigned long drop = 0;
    unsigned long uriList = 0;  // "text/uri-list"
};

// The part of an X ClientMessage the protocol uses (format 32: five longs).
struct XdndClientMessage {
    unsigned long messageType = 0;
    int format = 0;
    std::array<long, 5> data = {};
};

enum class XdndKind { Other, Enter, Position, Leave, Drop };

struct XdndMessage {
    XdndKind kind = XdndKind::Other;
    unsigned long source = 0;  // the drag source's window
    // Enter: the first three offered types, and whether the full list is on the source window's
    // XdndTypeList property instead (more than three types).
    std::array<unsigned long, 3> types = {};
    bool typeListOnSource = false;
    // Position: the pointer on the root window, and the server time of the move.
    int rootX = 0;
    int rootY = 0;
    unsigned long time = 0;
};

// What a ClientMessage is to the hover: anything not of the protocol, or not of format 32, is Other.
XdndMessage DecodeXdndMessage(const XdndAtoms& atoms, const XdndClientMessage& message);

// Whether the drag offers a file list: text/uri-list among `types` (the three of XdndEnter, or the
// source's full list).
bool OffersUriList(const XdndAtoms& atoms, const std::vector<unsigned long>& types);

// The local paths of a text/uri-list: one URI a line (CR LF or LF), lines starting with "#" are comments.
// Only file: URIs naming this machine (no host, or "localhost") give paths, their %XX escapes decoded;
// a line that decodes to an empty path or one holding a NUL byte is left out.
std::vector<std::string> ParseUriList(std::string_view text);

// One drag over the window, from XdndEnter to XdndLeave or to the drop SDL delivers. The point is in the
// window's points (the units the user interface lays out in).
struct DragHoverPoint {
    float x = 0.0f;
    float y = 0.0f;
    bool altHeld = false;
};

class DragHover {
public:
    // A drag enters from `source`; `offersFiles` whether it carries a file list. A drag that was still
    // hovering is left first.
    void Enter(AppState& app, unsigned long source, bool offersFiles);
    // The drag from `source` is at `point`. The drop point follows; once the items are known the hover
    // flags stay set. Returns true when the file list should be asked of the source now (the first
    // position of a drag offering files whose list is not asked for yet).
    bool Position(AppState& app, unsigned long source, const DragHoverPoint& point);
    // The file list the source gave for the drag from `source`: the drop target learns what the drag
    // carries, at the last point. A list for a drag no longer hovering is ignored.
    void ListArrived(AppState& app, unsigned long source, const std::vector<std::string>& paths);
    // The source asked for the list to be left unread (it refused, or the reply was unusable): the hover
    // shows nothing for this drag.
    void ListRefused(unsigned long source);
    // The drag from `source` left the window: the hover flags are cleared.
    void Leave(AppState& app, unsigned long source);
    // The items from `source` were let go: SDL fetches them and delivers the drop; the hover keeps its
    // flags and point until then.
    void Dropped(unsigned long source);
    // The source answered the request for the dropped items with nothing: the session ends, the hover
    // flags are cleared and the toast says that nothing was placed.
    void DropRefused(AppState& app);
    // For the drop SDL delivers: the point where the drag was last seen hovering, when a hover of this
    // window saw it; the session ends either way.
    std::optional<DragHoverPoint> TakeDropPoint();
    // Forgets the session and clears the hover flags when it had set them.
    void Reset(AppState& app);

    bool Active() const { return state_ != State::Idle; }
    bool ListRequested() const { return listRequested_; }
    unsigned long Source() const { return source_; }

private:
    enum class State { Idle, Hovering, Dropped };
    State state_ = State::Idle;
    unsigned long source_ = 0;
    bool offersFiles_ = false;
    bool listRequested_ = false;
    bool listKnown_ = false;
    bool havePoint_ = false;
    bool flagsSet_ = false;
    DragHoverPoint point_;
};
