#pragma once
// A drag source on a connection of its own to the X server: it sends the X drag-and-drop messages a file
// manager sends while files are dragged over a window (XdndEnter, XdndPosition, XdndLeave, XdndDrop), owns
// the drag selection and hands out its file list (text/uri-list) to whoever asks, and counts the target's
// replies. Xlib stays inside XdndSender.cpp, whose macros (None, True, Status) clash with other headers.

#include <memory>
#include <string>

class XdndSender {
public:
    // Connects to DISPLAY and makes the source window; `target` is the X window the drag goes to.
    explicit XdndSender(unsigned long target);
    ~XdndSender();
    XdndSender(const XdndSender&) = delete;
    XdndSender& operator=(const XdndSender&) = delete;

    bool Connected() const;
    // The text the source hands out for text/uri-list.
    void SetUriList(std::string text);
    // From now on every request for the list is refused (answered with no property), as a source whose
    // data never arrived answers.
    void RefuseData();

    // XdndEnter offering text/uri-list and UTF8_STRING.
    void Enter();
    // XdndPosition at the point (x, y) of the target window, in its pixels: sent as root coordinates.
    void Position(int windowX, int windowY);
    void Leave();
    void Drop();

    // Takes what came to the source without waiting: requests for the selection are answered with the
    // list, the target's XdndStatus and XdndFinished replies are counted.
    void Serve();

    int selectionRequests = 0;  // asks for text/uri-list that were answered
    int refusedRequests = 0;    // asks refused (RefuseData)
    int statusReplies = 0;
    int acceptedStatusReplies = 0;
    int finishedReplies = 0;

private:
    struct Link;
    std::unique_ptr<Link> link_;
};
