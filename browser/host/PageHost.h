#pragma once

#include "browser/HostChannel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>

class QEventLoop;
class QMenu;
class PageAccessibility;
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
    void scheduleFrame();
    void sendFrame();
    void sendStateChanges();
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
    void schedulePopupFrame();
    void sendPopupFrame();
    void popupGone();

    QWidget m_top;               // the page's window, as big as the browser's place in the real one
    QWidget* m_before = nullptr; // focus arriving here has left the page backwards
    QWidget* m_after = nullptr;  // ... and here forwards
    std::unique_ptr<WebEngineBrowser> m_browser;
    std::unique_ptr<PageAccessibility> m_accessibility;
    HostChannel* m_channel = nullptr;

    int m_frameFd = -1;
    uchar* m_frameMemory = nullptr;
    size_t m_frameBytes = 0;
    QSize m_frameSize;            // device pixels
    bool m_frameInFlight = false; // the window has not copied the last one yet
    bool m_dirty = false;
    bool m_drawing = false;
    QTimer m_frameTimer;

    QEventLoop* m_loginLoop = nullptr;
    bool m_loginAccepted = false;
    QString m_loginUser;
    QString m_loginPassword;

    QPointer<QMenu> m_menu;
    QString m_sentTitle;
    QByteArray m_sentInputMethod;
    bool m_settingClipboard = false;
    bool m_parking = false; // the focus goes to m_before for a while, not out of the page

    QPointer<QWidget> m_popup;
    quint32 m_popupSerial = 0; // names the popup shown; the window's word about an older one is dropped
    bool m_popupShown = false;
    bool m_popupDrawn = false;    // it has drawn its first picture
    bool m_popupInFlight = false; // the window has not copied its last picture yet
    bool m_popupDirty = false;
    bool m_drawingPopup = false;
    QTimer m_popupTimer;
    // The engine gives its pointer's shape to its scene's item, which tells no one: it is read for a while
    // after each move of the mouse.
    QTimer m_pointerWatch;
    QElapsedTimer m_sinceMove;
    QPointF m_pointerAt;
    qint32 m_sentShape = -1;
};
