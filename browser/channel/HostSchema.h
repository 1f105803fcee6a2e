#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// What the window and the page host say to each other over their socket pair, and the rule every message
// is checked against as it arrives: who may send it, whether a descriptor rides along, and the layout of
// its payload (a QDataStream, Qt 6.4 format) with a bound on every text, list, count and value. Each side
// reads the other's messages against the same table. A new kind is one entry in the table (HostSchema.cpp).
namespace HostSchema {

// Sent in Ready; the window talks only to a host of its own version.
constexpr quint32 kProtocolVersion = 4;

enum Kind : quint32 {
    // window -> host
    Navigate = 1,      // serial, address
    Resize,            // logical size
    Input,             // an event (see HostInput)
    FocusIn,           // reason
    FocusOut,          // reason
    LoginAnswer,       // accepted, user, password
    MenuChosen,        // entry (-1: closed without a choice)
    FrameTaken,        // the window has copied the last frame; the host may draw the next
    InputMethod,       // preedit, cursor, commit, replaceStart, replaceLength, the preedit's marks (HostInput)
    Quit,              //
    Cookies,           // the kept cookies, each as its full raw form, before any navigation
    MeasureScrollBars, // the page is about to rest: how wide are its scroll bars?
    ClipboardSet,      // the window's clipboard, for a paste in the page
    SelectionSet,      // the window's primary selection, for a middle click in the page

    // window -> host, about the page's popup (a <select>'s list); each names the popup it is for
    PopupInput = 50, // popup, an event at a point of the popup
    PopupTaken,      // popup: the window has copied its last picture
    PopupClose,      // popup: the window's popup closed (a click elsewhere, the window hidden)

    // window -> host, about the page's accessibility tree (browser/AccessibleNode.h)
    AccessibilityWanted = 60, // someone reads the page (a screen reader), or no longer
    AccessibilityAction,      // node, action, text, value: a press, the focus, or a node's text or value set

    // host -> window
    Ready = 100,      // protocol version
    Completed,        // serial (0: a load the page began), title, address, ended by the bound, load failure
    TitleChanged,     // title
    Frame,            // device size, ratio, changed rectangles; a memfd rides along when the buffer is new
    CursorShape,      // Qt::CursorShape
    ToolTip,          // text (empty: hide)
    FocusLeaves,      // forward
    LoginAsked,       // host, realm
    LoginClosed,      // the question is over without an answer (a navigation replaced its page)
    Menu,             // position, entries (empty: a separator), enabled
    Clipboard,        // text
    InputMethodState, // enabled, cursor rectangle, surrounding text, cursor position, anchor
    ScrollBars,       // the page's vertical scroll bar's width, the horizontal one's height
    CookieAdded,      // a cookie the engine took, as its full raw form
    CookieRemoved,    // one it dropped
    Selection,        // the text selected in the page, for the window's primary selection

    // host -> window, about the page's popup
    PopupFrame = 150, // popup, place in the page (logical), device size, ratio, changed rectangles; a memfd
                      // rides along when the buffer is new
    PopupClosed,      // popup

    // host -> window, while the window wants it
    AccessibilityTree = 160, // reset, root, focus, nodes: the tree's first state, then its changes
};

// Bounds of what crosses; the host cuts what the engine gives it to these before it sends.
constexpr qint32 kLargestSide = 16384;                         // a frame's or the view's side, device pixels
constexpr qint32 kFarthest = 1 << 20;                          // a coordinate
constexpr qint32 kLongestTitle = 4096;                         // the engine's own limit for a title
constexpr qint32 kLongestAddress = 2 * 1024 * 1024;            // the engine refuses longer addresses
constexpr qint32 kLongestNavigation = 4 * kLongestAddress;     // as typed, cut there: still refused
constexpr qint32 kLongestShortText = 1024;                     // a realm, a host name, a failure, a notice
constexpr qint32 kLongestToolTip = 4096;                       //
constexpr qint32 kLongestClipboard = 1024 * 1024;              // characters
constexpr qint32 kLongestInputText = 64 * 1024;                // preedit, commit, the text around the caret
constexpr qint32 kMostPreeditMarks = 256;                      // the input method's marked spans of a preedit
constexpr qint32 kLastUnderline = 7;                           // QTextCharFormat's underline styles: 0 to this
constexpr qint32 kLongestCredential = 4096;                    //
constexpr qint32 kMostMenuEntries = 64;                        //
constexpr qint32 kLongestMenuEntry = 256;                      //
constexpr qint32 kLongestCookie = 8192;                        // bytes of its raw form
constexpr qint32 kMostCookies = 3300;                          // as the cookie jar keeps
constexpr qint32 kMostChangedRects = 64;                       // in one frame
constexpr qint32 kLongestKeyText = 1024;                       //
constexpr double kLargestRatio = 16;                           // device pixels per logical pixel
constexpr qint32 kMostNodes = 5000;                            // of the page's accessibility tree
constexpr qint32 kLongestNodeText = 4096;                      // each of a node's texts
constexpr qint32 kNodeStates = 28;                             // bits of a node's states
constexpr qint32 kNodeActions = 6;                             // bits of what can be done to a node
constexpr qint64 kLargestValue = qint64(1) << 50;              // a range's value, either way
constexpr qint64 kLargestTree = qint64(4) * 1024 * 1024;       // bytes of one message of the tree
constexpr qint64 kMostTreeCharacters = qint64(1024) * 1024;    // its texts: the host sends no more, within it
constexpr qsizetype kMostUnsent = qsizetype(64) * 1024 * 1024; // past it, the peer is taken as hung

enum class From : quint8 { Window, Host };

// One field of a payload, in QDataStream's layout.
struct Field
{
    enum Type : quint8 {
        U32, // within low..high
        U64,
        Bool,
        I32,      // within low..high
        Ratio,    // a double, finite, in (0, kLargestRatio]
        Size,     // two qint32, each within 0..high
        Point,    // two qint32 within ±kFarthest
        PointF,   // two finite doubles within ±kFarthest
        Rect,     // four qint32 within ±kFarthest
        Text,     // a QString of at most high characters
        Bytes,    // a QByteArray of at most high bytes
        TextList, // at most high QStrings of at most each characters
        BoolList, // at most high
        BytesList,
        RectList,
        Real,    // a finite double within low..high
        Span,    // two qint32, a start and a length, inside the text of the payload's field number each
        Records, // at most high records, each of the fields parts() gives
        Event,   // a qint32 event type, then that type's fields (eventFields)
    };
    Type type;
    qint64 low = 0;
    qint64 high = 0;
    qint64 each = 0;
    const QList<Field>& (*parts)() = nullptr;
};

struct Rule
{
    quint32 kind;
    const char* name;
    From from;
    bool descriptor; // a descriptor may ride along (it need not)
    QList<Field> fields;
    qint64 most = 0; // bytes of payload at most, where that is fewer than its fields allow; 0: as they allow
};

// The rule for a kind, or null for a kind nobody sends.
const Rule* ruleFor(quint32 kind);
// The largest payload the rule allows, in bytes.
qint64 largestPayload(const Rule& rule);
// The largest payload of any kind one side sends.
qint64 largestPayload(From from);
// The fields after the type of an input event's payload; empty for a type that does not cross.
QList<Field> eventFields(qint32 type);
// Empty when the payload fits the rule (read whole, every value in its bounds), else what is wrong, for the
// error entry.
QString check(const Rule& rule, const QByteArray& payload);

// The name of a kind for an error entry.
QString nameOf(quint32 kind);

} // namespace HostSchema
