/*
 * Plays the source side of an XDND drag over an X connection of its own, so that the target window
 * gets the messages and data another program's drag would give it. The constructor makes the
 * source window and claims the drag selection; after that, entering, moving, leaving and dropping
 * each send one client message. The target's replies and its request for the file list wait on
 * this connection until Serve runs, so Serve has to be called repeatedly while a drag is in
 * progress.
 */
#include "window/XdndSender.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>
#include <string>
#include <utility>

// The display stays null when the connection can't be opened; the destructor, Connected and Serve
// test for that.
struct XdndSender::Link {
    Display* display = nullptr;
    ::Window target = 0;
    ::Window source = 0;
    ::Window root = 0;
    Atom enter = 0, position = 0, leave = 0, drop = 0, status = 0, finished = 0;
    Atom selection = 0, uriList = 0, utf8 = 0, actionCopy = 0;
    std::string uriText;
    bool refuse = false;

    // The source window goes in the first of the five data slots, which is how the target knows
    // whom to answer.
    void Send(Atom type, long l1, long l2, long l3, long l4) {
        XEvent event;
        std::memset(&event, 0, sizeof(event));
        event.xclient.type = ClientMessage;
        event.xclient.display = display;
        event.xclient.window = target;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(source);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        // With an empty event mask the server delivers the event to the client that created the
        // target window.
        XSendEvent(display, target, False, NoEventMask, &event);
        XFlush(display);
    }
};

XdndSender::XdndSender(unsigned long target) : link_(std::make_unique<Link>()) {
    Link& l = *link_;
    l.display = XOpenDisplay(nullptr);
    if (!l.display) return;
    l.target = static_cast<::Window>(target);
    l.root = DefaultRootWindow(l.display);
    // Never mapped: it only gives the drag a window id and an owner for the selection.
    l.source = XCreateSimpleWindow(l.display, l.root, 0, 0, 1, 1, 0, 0, 0);
    l.enter = XInternAtom(l.display, "XdndEnter", False);
    l.position = XInternAtom(l.display, "XdndPosition", False);
    l.leave = XInternAtom(l.display, "XdndLeave", False);
    l.drop = XInternAtom(l.display, "XdndDrop", False);
    l.status = XInternAtom(l.display, "XdndStatus", False);
    l.finished = XInternAtom(l.display, "XdndFinished", False);
    l.selection = XInternAtom(l.display, "XdndSelection", False);
    l.uriList = XInternAtom(l.display, "text/uri-list", False);
    l.utf8 = XInternAtom(l.display, "UTF8_STRING", False);
    l.actionCopy = XInternAtom(l.display, "XdndActionCopy", False);
    XSetSelectionOwner(l.display, l.selection, l.source, CurrentTime);
    // Waits until the server has handled the requests above, so the source window exists before a
    // message names it.
    XSync(l.display, False);
}

XdndSender::~XdndSender() {
    if (!link_->display) return;
    XDestroyWindow(link_->display, link_->source);
    XCloseDisplay(link_->display);
}

// Asks the server each time, since another client can take the selection over.
bool XdndSender::Connected() const {
    return link_->display != nullptr && XGetSelectionOwner(link_->display, link_->selection) == link_->source;
}

void XdndSender::SetUriList(std::string text) { link_->uriText = std::move(text); }

void XdndSender::RefuseData() { link_->refuse = true; }

// The top byte carries protocol version 5; the low bit stays clear because the offered types fit
// in the message itself.
void XdndSender::Enter() { link_->Send(link_->enter, 5L << 24, static_cast<long>(link_->uriList), static_cast<long>(link_->utf8), 0); }

void XdndSender::Position(int windowX, int windowY) {
    Link& l = *link_;
    int rootX = windowX;
    int rootY = windowY;
    ::Window child = 0;
    // The protocol wants root coordinates, x in the high 16 bits: a root point of 400, 250 is sent
    // as 400 * 65536 + 250 = 26214650.
    XTranslateCoordinates(l.display, l.target, l.root, windowX, windowY, &rootX, &rootY, &child);
    l.Send(l.position, 0, (static_cast<long>(rootX) << 16) | static_cast<long>(rootY), CurrentTime,
           static_cast<long>(l.actionCopy));
}

void XdndSender::Leave() { link_->Send(link_->leave, 0, 0, 0, 0); }

void XdndSender::Drop() { link_->Send(link_->drop, 0, CurrentTime, 0, 0); }

// Handles what has arrived and returns without waiting for more.
void XdndSender::Serve() {
    Link& l = *link_;
    if (!l.display) return;
    XSync(l.display, False);
    while (XPending(l.display) > 0) {
        XEvent event;
        XNextEvent(l.display, &event);
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply;
            std::memset(&reply, 0, sizeof(reply));
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = l.display;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            // None tells the requestor it gets no data; it stays so for a refusal or an
            // unsupported type.
            reply.xselection.property = None;
            if (l.refuse) {
                ++refusedRequests;
            } else if (request.selection == l.selection && request.target == l.uriList && request.property != None) {
                // The data must be in the property before the notify goes out, because the
                // requestor reads it on that event.
                XChangeProperty(l.display, request.requestor, request.property, l.uriList, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(l.uriText.data()),
                                static_cast<int>(l.uriText.size()));
                reply.xselection.property = request.property;
                ++selectionRequests;
            }
            XSendEvent(l.display, request.requestor, False, NoEventMask, &reply);
            XFlush(l.display);
        } else if (event.type == ClientMessage && event.xclient.message_type == l.status) {
            ++statusReplies;
            // Bit 0 is the target's consent: flags of 3 count as accepted, 2 only as a reply.
            if ((event.xclient.data.l[1] & 1) != 0) ++acceptedStatusReplies;
        } else if (event.type == ClientMessage && event.xclient.message_type == l.finished) {
            ++finishedReplies;
        }
    }
}
