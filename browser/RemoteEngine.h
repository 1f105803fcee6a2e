#pragma once

#include "browser/BrowserEngine.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

class CookieJar;
class HostChannel;
class LoginDialog;
class PageView;
class PopupView;
class QLabel;
class QProcess;
class QStackedLayout;
class RemoteAccessibility;
struct HostChannelMessage;

// The web engine in a process of its own, the page host: the window draws the frames it sends and passes it
// the user's input. The window never waits for it: a host that ends, or answers nothing within the bound,
// is ended and started again, and the navigation under way completes once, with a page of ours. Resting, the
// host ends; its last frame stays as the still picture.
class RemoteEngine : public QObject, public BrowserEngine
{
    Q_OBJECT

public:
    RemoteEngine(QString hostPath, QWidget* parent, Notices notices);
    ~RemoteEngine() override;

    QWidget* widget() override;
    void navigate(const QString& address) override;
    QString title() const override;
    QString loadFailure() const override { return m_loadFailure; }
    void rest() override;

    // The host's process id, 0 while none runs.
    qint64 hostProcessId() const;

private:
    friend class PageView;
    friend class PopupView;
    struct Message;

    void startHost();
    void endHost();
    void hostLost(const QString& why);
    bool hostStillWhole() const;
    void onMessage(quint32 kind, const QByteArray& payload, int fd);
    void onFrame(const QByteArray& payload, int fd);
    void onLoginAsked(const QByteArray& payload);
    void onMenu(const QByteArray& payload);
    void onPopupFrame(const QByteArray& payload);
    void onPopupClosed(const QByteArray& payload);
    void shutPopup();
    void complete(const QString& title);
    void onBound();
    void settleRest();
    void wake(bool reload);
    void wakeSoon();
    void showLayer(QWidget* shown);
    void send(quint32 kind, const QByteArray& payload = {});
    void sendSize();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QString m_hostPath;
    Notices m_notices;
    QPointer<QWidget> m_container;
    QStackedLayout* m_layers = nullptr;
    PageView* m_view = nullptr;
    QLabel* m_still = nullptr;

    QProcess* m_host = nullptr;
    HostChannel* m_channel = nullptr;
    qreal m_hostRatio = 1;
    bool m_hostReady = false;
    bool m_sawEngineHelpers = false;
    QString m_queuedAddress; // sent once the host is ready
    bool m_addressQueued = false;

    QImage m_frame; // the last frame, in device pixels
    uchar* m_frameMemory = nullptr;
    size_t m_frameBytes = 0;
    QSize m_frameSize;
    QElapsedTimer m_sinceFrame;

    bool m_pending = false;
    quint64 m_navigation = 0;
    QTimer m_bound; // from the first navigation still pending; the host's own bound comes first
    QString m_title;
    QString m_url;
    QString m_loadFailure;
    CookieJar* m_jar = nullptr; // the cookies that outlast a run: the window keeps them, the host uses them
    QSize m_scrollBars;         // of the page about to rest, left out of its picture
    bool m_restartBeforeNext = false;

    bool m_restWanted = false;
    bool m_resting = false;
    QTimer m_settle;
    QElapsedTimer m_restAsked;

    QPointer<PopupView> m_popup;                    // the page's popup, while the host shows one
    RemoteAccessibility* m_accessibility = nullptr; // the page's tree, for a screen reader

    QPointer<LoginDialog> m_login;
    bool m_loginCancelled = false;
};
