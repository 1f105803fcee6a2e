#pragma once

#include "browser/BrowserEngine.h"
#include "browser/SharedFrame.h"
#include "browser/channel/HostChannel.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>
#include <QWidget>

class CookieJar;
class HostProcess;
class LoginDialog;
class PageView;
class PopupView;
class QLabel;
class QStackedLayout;
class RemoteAccessibility;

// The web engine in a process of its own, the page host: the window draws the frames it sends and passes it
// the user's input. The host is not trusted: every message is checked (HostSchema, then against what the
// window asked for), and one that does not fit ends the host as if it had died. The window never waits for
// it: a host that ends, lies, or answers nothing within the bound is ended and started again, and the
// navigation under way completes once, with a page of ours. Resting, the host ends; its last frame stays as
// the still picture.
class RemoteEngine : public QObject, public BrowserEngine
{
    Q_OBJECT

public:
    RemoteEngine(QString hostPath, QWidget* parent, Notices notices);
    ~RemoteEngine() override;

    QWidget* widget() override;
    void navigate(const QString& address) override;
    QString title() const override { return m_title; }
    QString loadFailure() const override { return m_loadFailure; }
    void rest() override;

    // The host's process id, 0 while none runs.
    qint64 hostProcessId() const;

private:
    // Where the page host is, as the window sees it.
    enum class State {
        Stopped,  // none runs: none was needed yet, or the last one was lost; the next navigation starts one
        Starting, // started, not ready yet; the navigation under way waits for it
        Ready,    // ready, with no navigation under way
        Pending,  // the navigation under way was sent to it
        Resting,  // the still picture is shown; the host was told to quit
    };

    void load(const QString& address);
    void startHost();
    void endHost();
    void hostLost(const QString& why);
    void refuse(quint32 kind, const QString& why);
    void onMessage(HostChannel::Message& message);
    void onReady(const QByteArray& payload);
    void onCompleted(const QByteArray& payload);
    void onFrame(const QByteArray& payload, int fd);
    void onLoginAsked(const QByteArray& payload);
    void onMenu(const QByteArray& payload);
    void onPopupFrame(const QByteArray& payload, int fd);
    void shutPopup();
    void complete(const QString& title);
    void onBound();
    void settleRest();
    void quitHost();
    void restWhenIdle();
    void wake(bool byUser);
    void wakeSoon();
    bool reachForThePage(QEvent* event);
    void refresh();
    void endRefresh();
    void hold(quint32 kind, const QByteArray& payload);
    void deliverHeld();
    void sendClipboard(QClipboard::Mode mode);
    void showLayer(QWidget* shown);
    void send(quint32 kind, const QByteArray& payload = {});
    void sendSize();
    QSize largestFrame() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    QString m_hostPath;
    Notices m_notices;
    QPointer<QWidget> m_container;
    QStackedLayout* m_layers = nullptr;
    SharedFrame m_frame;
    PageView* m_view = nullptr;
    QLabel* m_still = nullptr;
    RemoteAccessibility* m_accessibility = nullptr; // the page's tree, for a screen reader

    State m_state = State::Stopped;
    HostProcess* m_host = nullptr;
    quint64 m_hostNumber = 0; // counts hosts, so that an answer asked of one never reaches the next
    QSize m_largestSent;      // the largest size the host was told, logical: its frames are no larger

    quint64 m_navigation = 0; // the serial of the last navigation; each is sent with its own
    quint64 m_pending = 0;    // the serial of the navigation under way, 0 when none
    quint64 m_answered = 0;   // the last serial the host completed: each is completed once, in order
    QString m_address;        // of the navigation under way, for a host that is not ready yet
    QTimer m_bound;           // from the first navigation still pending; the host's own bound comes first
    QString m_title;
    QString m_url;
    QString m_loadFailure;
    CookieJar* m_jar = nullptr; // the cookies that outlast a run: the window keeps them, the host uses them
    QSize m_scrollBars;         // of the page about to rest, left out of its picture

    QTimer m_settle; // the page settles before its picture is taken
    QElapsedTimer m_restAsked;
    QElapsedTimer m_sinceFrame;
    QTimer m_idleRest;         // running while a page the user woke may rest again once left alone
    QSize m_restedSize;        // of the page in the still picture
    QTimer m_resized;          // a resize while resting settles before the page is drawn again at its new size
    bool m_refreshing = false; // the page is drawn again behind the still picture, unasked

    // The user's input while a woken page is not back yet (its host starting, its page loading again), sent in
    // order once it is; the click that woke it among them.
    QList<QPair<quint32, QByteArray>> m_held;
    bool m_holding = false;
    bool m_releaseSent = false; // that click's release went with it
    bool m_settingClipboard = false;

    QPointer<PopupView> m_popup;  // the page's popup, while the host shows one
    quint32 m_popupSerial = 0;    // the latest popup the host drew
    quint32 m_popupDismissed = 0; // closed by the window: its frames still in flight are not shown

    QPointer<LoginDialog> m_login;
    bool m_loginCancelled = false;
};
