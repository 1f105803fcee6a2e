#pragma once

#include "browser/channel/HostChannel.h"
#include "browser/host/FrameSurface.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>

class PageAccessibility;
class QEventLoop;
class QMenu;
class QNetworkCookie;
class QUrl;
class WebEngineBrowser;

// The page host's side: the engine's view on Qt's offscreen platform, its frames drawn into memory the
// window shares, the window's input made into events again, and what only the window can show (the
// cursor, tooltips, the context menu, the login dialog, the clipboard) sent across.
class PageHost : public QObject
{
    Q_OBJECT

public:
    explicit PageHost(int channelFd);
    ~PageHost() override;

private:
    void onMessage(HostChannel::Message& message);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void parkFocus();
    void deliverInput(const QByteArray& payload);
    void pasteSelection(const QPointF& at);
    struct Surface;
    void scheduleFrame(Surface& surface);
    void sendFrame(Surface& surface);
    std::optional<FrameSurface::Frame> drawPage();
    void sendStateChanges();
    void sendShape(qint32 shape);
    void sendCookie(quint32 kind, const QNetworkCookie& cookie);
    bool askLogin(const QUrl& url, const QString& realm, QString* user, QString* password);
    void cancelLogin();
    void showMenu(const QPoint& position);
    QWidget* inputTarget() const;
    bool ownsWidget(const QObject* object) const;
    void watchPointer(const QPointF& at);
    void sendPointerShape();

    // The engine's popup (a <select>'s list) is a window of its own here; the window shows its pictures
    // at the same place and passes back the input on it.
    void watchPopup(QObject* watched, QEvent* event);
    void onPopupMessage(const HostChannel::Message& message);
    void popupGone();

    QWidget m_top;               // the page's window, as big as the browser's place in the real one
    QWidget* m_before = nullptr; // focus arriving here has left the page backwards
    QWidget* m_after = nullptr;  // ... and here forwards
    std::unique_ptr<WebEngineBrowser> m_browser;
    std::unique_ptr<PageAccessibility> m_accessibility; // the page's tree, while the window wants it
    HostChannel* m_channel = nullptr;

    // A window of the host's whose picture the window shows: the page's, or its popup's. A frame leaves
    // as soon as the window has painted, and the next once the window has copied it.
    struct Surface
    {
        FrameSurface frame;
        QRegion painted;       // since the last frame, device pixels
        bool inFlight = false; // the window has not copied the last frame yet
        bool scheduled = false;
    };
    Surface m_page;
    Surface m_popupSurface;
    QImage m_band;              // a band of the page's rows, drawn for its frame
    bool m_drawingPage = false; // the page's widgets paint into m_band
    bool m_sized = false;       // the window has said how big the page is
    quint64 m_navigation = 0;   // the serial of the navigation under way, 0 when none

    QEventLoop* m_loginLoop = nullptr;
    bool m_loginAccepted = false;
    QString m_loginUser;
    QString m_loginPassword;

    QPointer<QMenu> m_menu;
    QString m_sentTitle;
    QByteArray m_sentInputMethod;
    bool m_settingClipboard = false;
    QString m_selection;     // the window's primary selection, for a middle click
    QString m_sentSelection; // the page's selection as last sent
    bool m_parking = false;  // the focus goes to m_before for a while, not out of the page

    QPointer<QWidget> m_popup;
    quint32 m_popupSerial = 0; // names the popup shown; the window's word about an older one is dropped
    bool m_popupShown = false;
    bool m_popupDrawn = false; // it has drawn its first picture
    // The engine gives its pointer's shape to its scene's item, which tells no one: it is read for a while
    // after each move of the mouse.
    QTimer m_pointerWatch;
    QElapsedTimer m_sinceMove;
    QPointF m_pointerAt;
    qint32 m_sentShape = -1;
};
