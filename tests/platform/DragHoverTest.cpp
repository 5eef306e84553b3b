/*
 * Plays a file drag without an X server, from raw client messages to the drop target's state.
 * Messages are decoded against a table of made-up atoms, URI-list text is turned into local paths,
 * and a DragHover carries source, point and file list into the AppState it is handed. The calls
 * follow the protocol's order: Enter, Position (whose answer says whether to ask for the list),
 * ListArrived or ListRefused, then Leave or Dropped. After Dropped the hover lives on until
 * TakeDropPoint or DropRefused ends it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DropTarget.h"
#include "platform/DragHover.h"
#include "support/TempDir.h"

namespace {

// The values are arbitrary but must differ from one another and from 0. The cases below write 301
// to 304 and 410 out as plain numbers, so a change here has to be made there too.
XdndAtoms Atoms() {
    XdndAtoms atoms;
    atoms.enter = 301;
    atoms.position = 302;
    atoms.leave = 303;
    atoms.drop = 304;
    atoms.uriList = 410;
    return atoms;
}

// Format 32 is the default because the decoder takes a message of format 8 for XdndKind::Other,
// even when its type is a known atom.
XdndClientMessage Message(unsigned long type, std::array<long, 5> data, int format = 32) {
    XdndClientMessage message;
    message.messageType = type;
    message.format = format;
    message.data = data;
    return message;
}

// True when at least one of the three flags is lit, so EXPECT_FALSE proves them all dark at once.
// A test that cares which flag is lit reads that flag itself.
bool Flags(const AppState& app) { return app.dragHasAudio || app.dragHasFolder || app.dragHasVideo; }

// The window that owns the drag. kSource + 1 and kSource + 2 stand for windows of other drags.
constexpr unsigned long kSource = 0x2a00007;

}  // namespace

TEST(DragHover, ClientMessagesDecodeToEnterPositionLeaveAndDrop) {
    const XdndAtoms atoms = Atoms();
    const long source = static_cast<long>(kSource);
    const struct {
        const char* what;
        XdndClientMessage message;
        XdndKind kind;
        unsigned long source;
        int rootX, rootY;
    } cases[] = {
        {"enter", Message(301, {source, 5L << 24, 410, 411, 0}), XdndKind::Enter, kSource, 0, 0},
        {"position: x << 16 | y", Message(302, {source, 0, (1234L << 16) | 567L, 99, 7}), XdndKind::Position, kSource,
         1234, 567},
        {"position at the largest coordinates", Message(302, {source, 0, 0xFFFFFFFFL, 0, 0}), XdndKind::Position,
         kSource, 0xFFFF, 0xFFFF},
        {"leave", Message(303, {source, 0, 0, 0, 0}), XdndKind::Leave, kSource, 0, 0},
        {"drop", Message(304, {source, 0, 42, 0, 0}), XdndKind::Drop, kSource, 0, 0},
        {"another client message", Message(999, {source, 1, 2, 3, 4}), XdndKind::Other, 0, 0, 0},
        {"format 8 is not the protocol", Message(302, {source, 0, 1 << 16, 0, 0}, 8), XdndKind::Other, 0, 0, 0},
        {"no type at all", Message(0, {source, 0, 0, 0, 0}), XdndKind::Other, 0, 0, 0},
    };
    // Each row checks all four fields, so a message of kind Other must also give source 0,
    // although its first long held the source. For the position row, (1234 << 16) | 567 is
    // 80871991: the upper 16 bits give x 1234, the lower 16 bits give y 567. With 0xFFFFFFFF both
    // halves must come out as 65535; a half read as a signed 16-bit number would give -1.
    for (const auto& c : cases) {
        const XdndMessage m = DecodeXdndMessage(atoms, c.message);
        EXPECT_EQ(m.kind, c.kind) << c.what;
        EXPECT_EQ(m.source, c.source) << c.what;
        EXPECT_EQ(m.rootX, c.rootX) << c.what;
        EXPECT_EQ(m.rootY, c.rootY) << c.what;
    }
    // The time stamp travels in the fourth long of a position message. The table has no column for
    // it, so it is checked here.
    const XdndMessage position = DecodeXdndMessage(atoms, Message(302, {source, 0, 0, 4242, 0}));
    EXPECT_EQ(position.time, 4242u);
}

TEST(DragHover, EnterNamesTheOfferedTypesOrSaysTheListIsOnTheSource) {
    const XdndAtoms atoms = Atoms();
    // The second long holds the protocol version in its top byte and, in bit 0, whether more than
    // three types are offered. Here bit 0 is clear, so the three longs after it are the whole
    // offer; 410 is found in the second slot and the last slot is empty.
    const XdndMessage three = DecodeXdndMessage(atoms, Message(301, {7, 5L << 24, 500, 410, 0}));
    EXPECT_FALSE(three.typeListOnSource);
    EXPECT_TRUE(OffersUriList(atoms, {three.types.begin(), three.types.end()}));
    const XdndMessage text = DecodeXdndMessage(atoms, Message(301, {7, 5L << 24, 500, 501, 502}));
    EXPECT_FALSE(OffersUriList(atoms, {text.types.begin(), text.types.end()}));
    // Bit 0 is set, so the three types in the message are not the full list; that one must be read
    // from the source window.
    const XdndMessage more = DecodeXdndMessage(atoms, Message(301, {7, (5L << 24) | 1, 500, 501, 502}));
    EXPECT_TRUE(more.typeListOnSource);
    // A list read from the source can be longer than three, and the match may sit at its end.
    EXPECT_TRUE(OffersUriList(atoms, {500, 501, 502, 503, 410}));
    // An unused type slot is 0 as well, so an atom that is itself 0 must match nothing; otherwise
    // each offer with an empty slot would pass for a file list.
    XdndAtoms unknown = atoms;
    unknown.uriList = 0;
    EXPECT_FALSE(OffersUriList(unknown, {0, 0, 0}));
}

TEST(DragHover, UriListsGiveLocalPathsDecoded) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> paths;
    } cases[] = {
        {"CR LF lines, escapes decoded",
         "file:///home/u/take%201.wav\r\nfile:///home/u/Foley\r\n",
         {"/home/u/take 1.wav", "/home/u/Foley"}},
        {"LF lines and no final line end", "file:///a.wav\nfile:///b.WAV", {"/a.wav", "/b.WAV"}},
        {"localhost is this machine, in any case", "file://localhost/s/a.wav\r\nFILE://LocalHost/s/b.wav\r\n",
         {"/s/a.wav", "/s/b.wav"}},
        {"other hosts and schemes give nothing",
         "file://server/s/a.wav\r\nhttp://x/y.wav\r\nsmb://nas/z.wav\r\nfile://localhostx/a.wav\r\n",
         {}},
        {"comments and empty lines are skipped", "# from the file manager\r\n\r\nfile:///c.wav\r\n", {"/c.wav"}},
        {"file:/path without a host part", "file:/d/e.flac\r\n", {"/d/e.flac"}},
        {"UTF-8 escapes and a broken escape kept as text", "file:///snd/%C3%A9t%C3%A9.wav\r\nfile:///x%2G%4.wav\r\n",
         {"/snd/\xC3\xA9t\xC3\xA9.wav", "/x%2G%4.wav"}},
        {"a NUL byte in a name drops that line", "file:///bad%00.wav\r\nfile:///ok.wav\r\n", {"/ok.wav"}},
        {"a relative file: URI gives nothing", "file:relative.wav\r\nfile://\r\n", {}},
        {"nothing at all", "", {}},
    };
    // Whole vectors are compared, so order and count matter: a line that gives nothing must leave
    // no empty path behind. An escape needs two hex digits, which is why "%2G" and "%4." stay as
    // text, and the host must be exactly "localhost", so "localhostx" does not pass on its first
    // nine letters.
    for (const auto& c : cases) EXPECT_EQ(ParseUriList(c.text), c.paths) << c.what;
}

// A hover asks for the list once, lights the drop target's flags when the list arrives, follows the
// pointer, and clears the flags on leave; messages of another source change nothing.
TEST(DragHover, AHoverLightsTheFlagsUntilTheDragLeaves) {
    auto app = std::make_unique<AppState>();
    DragHover hover;
    // The last argument says that the source offers a URI list; with false the hover does not ask
    // for one.
    hover.Enter(*app, kSource, true);
    EXPECT_TRUE(hover.Active());
    EXPECT_FALSE(Flags(*app)) << "nothing is known of the items before their list";
    // The returned true tells the caller to request the list now. The second position returns
    // false but still moves the point, to 130.
    EXPECT_TRUE(hover.Position(*app, kSource, {120.0f, 80.0f, false})) << "the first position asks for the list";
    EXPECT_FALSE(hover.Position(*app, kSource, {130.0f, 82.0f, false})) << "only once";
    EXPECT_FLOAT_EQ(app->dropPointX, 130.0f);
    // The kinds come from the listed paths: a.wav lights the audio flag and b.mov the video flag,
    // while the folder flag stays dark.
    hover.ListArrived(*app, kSource, {"/s/a.wav", "/v/b.mov"});
    EXPECT_TRUE(app->dragHasAudio);
    EXPECT_TRUE(app->dragHasVideo);
    EXPECT_FALSE(app->dragHasFolder);
    EXPECT_FLOAT_EQ(app->dropPointX, 130.0f) << "the list lands at the last point";
    EXPECT_FLOAT_EQ(app->dropPointY, 82.0f);

    // Once the list is known, a position goes straight to the drop target, the Alt state with it.
    hover.Position(*app, kSource, {300.5f, 40.25f, true});
    EXPECT_FLOAT_EQ(app->dropPointX, 300.5f);
    EXPECT_FLOAT_EQ(app->dropPointY, 40.25f);
    EXPECT_TRUE(app->dragAltHeld);

    // Both calls carry a foreign source, so point and flags must stay as the drag of kSource left
    // them.
    hover.Position(*app, kSource + 1, {1.0f, 1.0f, false});
    hover.Leave(*app, kSource + 1);
    EXPECT_FLOAT_EQ(app->dropPointX, 300.5f) << "another source's position is not this drag's";
    EXPECT_TRUE(app->dragHasAudio) << "another source's leave is not this drag's";

    hover.Leave(*app, kSource);
    EXPECT_FALSE(Flags(*app));
    EXPECT_FALSE(hover.Active());
    // The list is answered some time after it was asked for, so it can come in after the leave.
    // The source is the right one here; it is the ended hover that makes the list void.
    hover.ListArrived(*app, kSource, {"/s/late.wav"});
    EXPECT_FALSE(Flags(*app)) << "a list arriving after the leave lights nothing";
    EXPECT_FALSE(hover.TakeDropPoint().has_value());
}

// Two ways to end up without flags: a drag that offers no URI list, and one whose source refuses
// to hand the list over.
TEST(DragHover, DragsWithoutAFileListNeverAskAndRefusedListsShowNothing) {
    auto app = std::make_unique<AppState>();
    DragHover hover;
    hover.Enter(*app, kSource, false);
    EXPECT_FALSE(hover.Position(*app, kSource, {10.0f, 10.0f, false}));
    hover.ListArrived(*app, kSource, {"/s/a.wav"});
    EXPECT_FALSE(Flags(*app)) << "nothing was asked for";

    // The same source enters again with no leave in between, and the new offer replaces the old
    // one, so this time the first position asks.
    hover.Enter(*app, kSource, true);
    EXPECT_TRUE(hover.Position(*app, kSource, {10.0f, 10.0f, false}));
    // The refusal settles the request. A list that still comes in afterwards belongs to no open
    // question and is ignored.
    hover.ListRefused(kSource);
    hover.ListArrived(*app, kSource, {"/s/a.wav"});
    EXPECT_FALSE(Flags(*app));
}

TEST(DragHover, TheDropKeepsTheHoverUntilItLandsAtTheHoveredPoint) {
    TempDir dir;
    // Puts a real folder on disk under the listed path, since the name "Rain" has no extension to
    // tell its kind by.
    dir.Write("Rain/drops.wav", "x");
    auto app = std::make_unique<AppState>();
    DragHover hover;
    hover.Enter(*app, kSource, true);
    hover.Position(*app, kSource, {222.0f, 33.0f, false});
    hover.ListArrived(*app, kSource, {dir.path() + "/Rain"});
    EXPECT_TRUE(app->dragHasFolder);
    // Dropped leaves flags and point in place, because the place where the files land is read from
    // the hover later.
    hover.Dropped(kSource);
    hover.Leave(*app, kSource + 1);
    EXPECT_TRUE(app->dragHasFolder) << "the flags stay until SDL's drop";
    EXPECT_TRUE(hover.Active());
    // Taking the point also ends the hover, so a second call finds nothing.
    const std::optional<DragHoverPoint> point = hover.TakeDropPoint();
    ASSERT_TRUE(point.has_value());
    EXPECT_FLOAT_EQ(point->x, 222.0f);
    EXPECT_FLOAT_EQ(point->y, 33.0f);
    EXPECT_FALSE(hover.Active());
    EXPECT_FALSE(hover.TakeDropPoint().has_value()) << "one drop, one point";

    // A new drag entering while one hovers starts over: the old flags go.
    hover.Enter(*app, kSource, true);
    hover.Position(*app, kSource, {1.0f, 2.0f, false});
    hover.ListArrived(*app, kSource, {"/s/a.wav"});
    // The first drag sent no leave. Entering from another window has to clear its audio flag, or
    // the new drag would show the old one's files.
    hover.Enter(*app, kSource + 2, true);
    EXPECT_FALSE(Flags(*app));
    // Reset takes no source: it ends the hover whichever window owns it.
    hover.Reset(*app);
    EXPECT_FALSE(hover.Active());
}

// A drop whose source answers the request for its items with nothing: the hover that showed the previous
// list ends at once (SDL delivers nothing for such a drop to end it), and the toast says nothing was placed.
TEST(DragHover, ARefusedDropEndsTheHoverAndSaysNothingWasPlaced) {
    auto app = std::make_unique<AppState>();
    DragHover hover;
    hover.Enter(*app, kSource, true);
    hover.Position(*app, kSource, {40.0f, 50.0f, false});
    hover.ListArrived(*app, kSource, {"/s/rain.wav"});
    hover.Dropped(kSource);
    // Makes sure the flag is still lit after Dropped, so that the dark flags below are the work of
    // DropRefused.
    ASSERT_TRUE(app->dragHasAudio);
    // Ends the hover as a whole: flags, activity and the remembered point go together, so a later
    // drop cannot pick up the point 40, 50.
    hover.DropRefused(*app);
    EXPECT_FALSE(Flags(*app));
    EXPECT_FALSE(hover.Active());
    EXPECT_FALSE(hover.TakeDropPoint().has_value()) << "nothing lands at the hovered point";
    EXPECT_EQ(app->toastText, kNothingDroppedText);
    EXPECT_EQ(app->toastKind, ToastKind::Warning);
}
