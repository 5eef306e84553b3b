/*
 * Decodes XDND client messages, turns a dropped URI list into local paths, and follows one drag
 * from entering the window to its drop or departure. Position asks for the file list once,
 * ListArrived passes the paths on to the application's drag functions, and after Dropped,
 * TakeDropPoint hands over the last point and clears the state. Most steps compare the source
 * window with the one given to Enter, so late messages from an earlier drag change nothing.
 */
#include "platform/DragHover.h"

#include <algorithm>
#include <cstddef>

#include "app/AppState.h"
#include "app/DropTarget.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `prefix` must be given in lower case, as only the characters of `text` are lowered.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The path of one file: URI, empty when it names no file of this machine.
std::string FileUriPath(std::string_view uri) {
    if (!StartsWithNoCase(uri, "file:")) return {};
    std::string_view rest = uri.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return {};
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !(host.size() == 9 && StartsWithNoCase(host, "localhost"))) return {};
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest.front() != '/') return {};
    std::string path;
    path.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // "%20" becomes 2 * 16 + 0 = 32, a space. A '%' without two hex digits after it is kept as
        // a plain character.
        if (c == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
            path.push_back(static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(c);
        }
    }
    // An encoded "%00" would end the path early wherever it is used as a C string, so the whole
    // URI is dropped.
    if (path.find('\0') != std::string::npos) return {};
    return path;
}

}  // namespace

XdndMessage DecodeXdndMessage(const XdndAtoms& atoms, const XdndClientMessage& message) {
    XdndMessage decoded;
    // Type 0 is turned away first, since it would match any entry of `atoms` that is still 0.
    if (message.format != 32 || message.messageType == 0) return decoded;
    const auto word = [&](size_t i) { return static_cast<unsigned long>(message.data[i]); };
    decoded.source = word(0);
    if (message.messageType == atoms.enter) {
        decoded.kind = XdndKind::Enter;
        decoded.typeListOnSource = (word(1) & 1UL) != 0;
        decoded.types = {word(2), word(3), word(4)};
    } else if (message.messageType == atoms.position) {
        decoded.kind = XdndKind::Position;
        // Root coordinates packed as x << 16 | y, each a 16-bit unsigned value.
        decoded.rootX = static_cast<int>((word(2) >> 16) & 0xFFFFUL);
        // For the word 0x00640032, x is 0x64 = 100 and y is 0x32 = 50.
        decoded.rootY = static_cast<int>(word(2) & 0xFFFFUL);
        decoded.time = word(3);
    } else if (message.messageType == atoms.leave) {
        decoded.kind = XdndKind::Leave;
    } else if (message.messageType == atoms.drop) {
        decoded.kind = XdndKind::Drop;
        decoded.time = word(2);
    } else {
        // The source was filled in before the type was known, so it is cleared again for a message
        // that is not one of the four.
        decoded.source = 0;
    }
    return decoded;
}

bool OffersUriList(const XdndAtoms& atoms, const std::vector<unsigned long>& types) {
    // Unused type slots of an Enter message are 0, and an unset uriList atom would match them.
    return atoms.uriList != 0 && std::find(types.begin(), types.end(), atoms.uriList) != types.end();
}

std::vector<std::string> ParseUriList(std::string_view text) {
    std::vector<std::string> paths;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::string path = FileUriPath(line);
        if (!path.empty()) paths.push_back(std::move(path));
    }
    return paths;
}

void DragHover::Enter(AppState& app, unsigned long source, bool offersFiles) {
    // A new drag can begin without a Leave for the last one, so its hover flags are taken down
    // first.
    Reset(app);
    state_ = State::Hovering;
    source_ = source;
    offersFiles_ = offersFiles;
}

// True tells the caller to request the file list, which happens at most once per drag and only
// when files are offered.
bool DragHover::Position(AppState& app, unsigned long source, const DragHoverPoint& point) {
    if (state_ != State::Hovering || source != source_) return false;
    point_ = point;
    havePoint_ = true;
    DragOver(app, point.x, point.y, point.altHeld);
    if (!offersFiles_ || listRequested_) return false;
    listRequested_ = true;
    return true;
}

void DragHover::ListArrived(AppState& app, unsigned long source, const std::vector<std::string>& paths) {
    // listRequested_ is set only after a position was stored, so point_ is valid below. A second
    // list, or one arriving after the drop, is ignored.
    if (state_ != State::Hovering || source != source_ || !listRequested_ || listKnown_) return;
    listKnown_ = true;
    DragEnter(app, paths, point_.x, point_.y, PathIsFolder);
    DragOver(app, point_.x, point_.y, point_.altHeld);
    flagsSet_ = true;
}

void DragHover::ListRefused(unsigned long source) {
    if (state_ != State::Hovering || source != source_) return;
    // Counts as an answer, so a list arriving later is ignored.
    listKnown_ = true;
}

void DragHover::Leave(AppState& app, unsigned long source) {
    if (state_ == State::Idle || source != source_) return;
    Reset(app);
}

void DragHover::Dropped(unsigned long source) {
    if (state_ != State::Hovering || source != source_) return;
    state_ = State::Dropped;
}

void DragHover::DropRefused(AppState& app) {
    Reset(app);
    ShowNothingDroppedToast(app);
}

// Unlike Reset, this ends the drag without calling DragLeave. The point is empty if no position
// ever came.
std::optional<DragHoverPoint> DragHover::TakeDropPoint() {
    std::optional<DragHoverPoint> point;
    if (state_ != State::Idle && havePoint_) point = point_;
    // The drop's own hover takes over the flags from here.
    flagsSet_ = false;
    *this = DragHover{};
    return point;
}

void DragHover::Reset(AppState& app) {
    if (flagsSet_) DragLeave(app);
    *this = DragHover{};
}
