#pragma once

#include "browser/BrowserEngine.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>

class QAuthenticator;
class QNetworkCookie;
class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

// A QWebEngineView that runs unattended as the user's own browser would: cookies kept from run to run
// and no HTTP cache, UTF-8 for pages that declare nothing, no page dialog that waits for anybody, one login
// dialog at a time that closes itself, certificate errors refused, and one completion for every navigation
// within the load bound, failed and stalled ones included.
class WebEngineBrowser : public QObject, public BrowserEngine
{
    Q_OBJECT

public:
    // Who answers the server's login: ask fills the user and password and returns true, or declines;
    // cancel ends a question still open (the next navigation replaces its page). Without ask, every login
    // is declined.
    struct Login
    {
        std::function<bool(const QUrl& url, const QString& realm, QString* user, QString* password)> ask;
        std::function<void()> cancel;
    };

    // Who keeps the cookies that outlast a run (the window's jar): told of each change.
    struct Cookies
    {
        std::function<void(const QNetworkCookie&)> added;
        std::function<void(const QNetworkCookie&)> removed;
    };

    WebEngineBrowser(QWidget* parent, Notices notices, Login login = {}, Cookies cookies = {});
    ~WebEngineBrowser() override;

    QWidget* widget() override;
    void navigate(const QString& address) override;
    QString title() const override;
    QString loadFailure() const override { return m_loadFailure; }
    void rest() override;

    QWebEngineView* view() const { return m_view; }
    // Cookies kept from an earlier run, for the pages from now on.
    void addCookies(const QList<QNetworkCookie>& cookies);
    QUrl url() const;
    // The navigation that completed last was ended by the bound.
    bool timedOut() const { return m_timedOut; }

signals:
    void titleChanged();

private:
    void usePage(QWebEnginePage* page);
    void onLoadingChanged(QWebEnginePage* page, const QWebEngineLoadingInfo& info);
    // failed: the navigation reached no server, and the notice says why.
    void showNotice(const QString& title, bool failed = false);
    void complete();
    void onLoadTimeout();
    void onRenderProcessTerminated(QWebEnginePage* page);
    void onAuthenticationRequired(QWebEnginePage* page, const QUrl& url, QAuthenticator* authenticator);

    QWebEngineProfile* m_profile = nullptr;
    QPointer<QWidget> m_container; // holds the view
    QWebEngineView* m_view = nullptr;
    QWebEnginePage* m_page = nullptr;
    Notices m_notices;
    Login m_loginAnswer;
    bool m_login = false; // a login question is open
    bool m_timedOut = false;
    int m_loadsOnPage = 0;
    bool m_pending = false;   // a navigation has not completed yet
    quint64 m_navigation = 0; // counts navigations, so that a queued completion knows its own
    QString m_notice;         // the title of our own page while it is shown; its load is not reported
    QString m_address;
    QString m_loadFailure; // of the navigation that completed last
    QTimer m_loadTimeout;

    static constexpr int kLoadsPerPage = 25;
};
