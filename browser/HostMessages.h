#pragma once

#include <QtGlobal>

// What the window and the page host say to each other over their socket pair. Each message is its kind and a
// QDataStream payload (Qt 6.4 format); the layout of each payload is written beside its kind.
namespace HostMessage {

enum Kind : quint32 {
    // window -> host
    Navigate = 1,      // QString address
    Resize,            // QSize logical size
    Input,             // qint32 QEvent type, then the event's fields (see RemoteEngine / PageHost)
    FocusIn,           // qint32 Qt::FocusReason
    FocusOut,          //
    LoginAnswer,       // bool accepted, QString user, QString password
    MenuChosen,        // qint32 entry (-1: closed without a choice)
    FrameTaken,        // the window has copied the last frame; the host may draw the next
    InputMethod,       // QString preedit, qint32 cursor, QString commit, qint32 replaceStart, qint32 replaceLength,
                       // QList<std::pair<qint32, qint32>> marked (start, length), QList<QTextFormat> their formats
    Quit,              //
    Ping,              // quint32 serial
    Cookies,           // QList<QByteArray>: the kept cookies, each as its full raw form, before any navigation
    MeasureScrollBars, // the page is about to rest: how wide are its scroll bars?
    ClipboardSet,      // QString text: the window's clipboard, for a paste in the page

    // window -> host, about the page's popup (a <select>'s list); each names the popup it is for
    PopupInput = 50, // quint32 popup, QByteArray event (as Input, at a point of the popup)
    PopupTaken,      // quint32 popup: the window has copied its last picture
    PopupClose,      // quint32 popup: the window's popup closed (a click elsewhere, the window hidden)

    // host -> window
    Ready = 100,      //
    Completed,        // QString title, QString url, bool timedOut, QString loadFailure
    TitleChanged,     // QString title
    Frame,            // QSize device size, qreal ratio, QRect damage; a memfd rides along when the buffer is new
    CursorShape,      // qint32 Qt::CursorShape
    ToolTip,          // QString text (empty: hide)
    FocusLeaves,      // bool forward
    LoginAsked,       // QString host, QString realm
    LoginClosed,      // the question is over without an answer (a navigation replaced its page)
    Menu,             // QPoint position, QStringList entries (empty: a separator), QList<bool> enabled
    Clipboard,        // QString text
    InputMethodState, // bool enabled, QRect cursor, QString surrounding, qint32 cursorPosition, qint32 anchor
    Pong,             // quint32 serial
    ScrollBars,       // QSize: the page's vertical scroll bar's width, the horizontal one's height
    CookieAdded,      // QByteArray: a cookie the engine took, as its full raw form
    CookieRemoved,    // QByteArray: one it dropped
    StoreProblem,     // QString message: the cookie jar cannot be read or written

    // host -> window, about the page's popup
    PopupFrame = 150, // quint32 popup, QRect place in the page (logical), qreal ratio, QSize device size,
                      // QByteArray pixels (ARGB32 premultiplied, rows without padding)
    PopupClosed,      // quint32 popup
};

} // namespace HostMessage
