#include "browser/engine/WebEngineBrowser.h"

#include "browser/LoadBound.h"
#include "core/ProgramIdentity.h"

#include <QAction>
#include <QAuthenticator>
#include <QCoreApplication>
#include <QDir>
#include <QNetworkCookie>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <algorithm>
#include <utility>

namespace {

// Chromium refuses longer addresses without a word.
constexpr qsizetype kLongestAddress = qsizetype(2) * 1024 * 1024;

// Schemes that end in a document of their own; a "javascript:" address, for one, would run in the page shown
// and finish no load at all.
bool isLoadable(const QUrl& url)
{
    if (!url.isValid() || url.isEmpty() || url.toEncoded().size() > kLongestAddress)
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    return scheme == QLatin1String("file") || scheme == QLatin1String("data") || scheme == QLatin1String("about");
}

// As an address bar reads it: line breaks and tabs are dropped, an address that starts with its scheme
// ("name://", or a scheme that takes no "//") is taken as written, anything else is completed
// ("example.com/u" and "localhost:8080/u" are http). fromUserInput alone would turn a mistyped "http://..."
// into a request for a host named "http".
QUrl toUrl(const QString& text)
{
    QString cleaned = text;
    cleaned.remove(QLatin1Char('\n')).remove(QLatin1Char('\r')).remove(QLatin1Char('\t'));
    cleaned = cleaned.trimmed();
    static const QRegularExpression withScheme(
        QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://|(about|data|javascript|mailto|blob):)"),
        QRegularExpression::CaseInsensitiveOption);
    if (withScheme.match(cleaned).hasMatch())
        return QUrl(cleaned, QUrl::TolerantMode);
    return QUrl::fromUserInput(cleaned);
}

// The page's context menu is made of the page's actions; Qt has no Japanese for them.
void nameActionsInJapanese(QWebEnginePage* page)
{
    static const QPair<QWebEnginePage::WebAction, const char*> names[] = {
        {QWebEnginePage::Back, "戻る"},
        {QWebEnginePage::Forward, "進む"},
        {QWebEnginePage::Stop, "中止"},
        {QWebEnginePage::Reload, "再読み込み"},
        {QWebEnginePage::ReloadAndBypassCache, "キャッシュを使わずに再読み込み"},
        {QWebEnginePage::Cut, "切り取り"},
        {QWebEnginePage::Copy, "コピー"},
        {QWebEnginePage::Paste, "貼り付け"},
        {QWebEnginePage::PasteAndMatchStyle, "書式なしで貼り付け"},
        {QWebEnginePage::Undo, "元に戻す"},
        {QWebEnginePage::Redo, "やり直し"},
        {QWebEnginePage::SelectAll, "すべて選択"},
        {QWebEnginePage::Unselect, "選択解除"},
        {QWebEnginePage::OpenLinkInThisWindow, "リンクをこのウィンドウで開く"},
        {QWebEnginePage::OpenLinkInNewWindow, "リンクを新しいウィンドウで開く"},
        {QWebEnginePage::OpenLinkInNewTab, "リンクを新しいタブで開く"},
        {QWebEnginePage::OpenLinkInNewBackgroundTab, "リンクを新しいバックグラウンドタブで開く"},
        {QWebEnginePage::CopyLinkToClipboard, "リンクのアドレスをコピー"},
        {QWebEnginePage::DownloadLinkToDisk, "リンク先を保存"},
        {QWebEnginePage::CopyImageToClipboard, "画像をコピー"},
        {QWebEnginePage::CopyImageUrlToClipboard, "画像のアドレスをコピー"},
        {QWebEnginePage::DownloadImageToDisk, "画像を保存"},
        {QWebEnginePage::CopyMediaUrlToClipboard, "メディアのアドレスをコピー"},
        {QWebEnginePage::ToggleMediaControls, "コントロールを表示"},
        {QWebEnginePage::ToggleMediaLoop, "ループ再生"},
        {QWebEnginePage::ToggleMediaPlayPause, "再生/一時停止"},
        {QWebEnginePage::ToggleMediaMute, "ミュート"},
        {QWebEnginePage::DownloadMediaToDisk, "メディアを保存"},
        {QWebEnginePage::InspectElement, "要素を調査"},
        {QWebEnginePage::ExitFullScreen, "全画面表示を終了"},
        {QWebEnginePage::SavePage, "ページを保存"},
        {QWebEnginePage::ViewSource, "ページのソースを表示"},
    };
    for (const auto& [action, name] : names)
        page->action(action)->setText(QString::fromUtf8(name));
}

// Nobody may be there to answer a page's dialog, and its nested event loop would hold the engine and the
// monitor's ticks: alerts are taken as read, confirm and prompt are declined, the leave-page question is
// answered by leaving. The pages' console messages quote addresses, tokens included, so they go nowhere.
class UnattendedPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString& message) override
    {
        // The engine asks its leave-page question through confirm, with this text of its own.
        return message == QCoreApplication::translate(
                              "QWebEnginePage",
                              "Are you sure you want to leave this page? Changes that you made may not be saved.");
    }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

// Every request asks the server itself, as a reload does, whatever an answer said about caching it.
class FromTheServer : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        info.setHttpHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
        info.setHttpHeader(QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache"));
    }
};

// The address a kept cookie belongs to, as the store wants it for a cookie set from outside a page.
QUrl originOf(const QNetworkCookie& cookie)
{
    QUrl origin;
    origin.setScheme(cookie.isSecure() ? QStringLiteral("https") : QStringLiteral("http"));
    QString host = cookie.domain();
    if (host.startsWith(QLatin1Char('.')))
        host.remove(0, 1);
    origin.setHost(host);
    origin.setPath(cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path());
    return origin;
}

// Cookies kept from an earlier run, into the store that holds this run's.
void giveCookies(QWebEngineCookieStore* store, const QList<QNetworkCookie>& cookies)
{
    for (QNetworkCookie cookie : cookies) {
        const QUrl origin = originOf(cookie);
        // A cookie of one host only (no leading dot) stays one: given a domain, the store would widen it to
        // the host's subdomains.
        if (!cookie.domain().startsWith(QLatin1Char('.')))
            cookie.setDomain(QString());
        store->setCookie(cookie, origin);
    }
}

// A page of our own, for the loads that would otherwise never be reported as finished. Of the address it
// names the scheme and the host only: update addresses carry the account's name and password, in the user
// part or the query, and the page is on the screen for anyone to read.
QString notice(const QString& title, const QString& address)
{
    const QUrl url = toUrl(address).adjusted(QUrl::RemoveUserInfo | QUrl::RemovePort | QUrl::RemovePath |
                                             QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QString shown = url.isValid() && !url.scheme().isEmpty() ? url.toString() : QString();
    QString page = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + title +
                   QStringLiteral("</title></head><body><p>") + title;
    if (!shown.isEmpty())
        page += QStringLiteral(": <code>") + shown.toHtmlEscaped() + QStringLiteral("</code>");
    return page + QStringLiteral("</p></body></html>");
}

} // namespace

WebEngineBrowser::WebEngineBrowser(QWidget* parent, Notices notices, Login login, Cookies cookies)
    : m_notices(std::move(notices)), m_loginAnswer(std::move(login))
{
    // Off the record: the engine keeps nothing of the pages on disk (it would write its history at every
    // check). The cookies that outlast a run are kept by whoever holds the jar, who hears of every change at
    // once.
    m_profile = new QWebEngineProfile(this);
    QWebEngineCookieStore* store = m_profile->cookieStore();
    if (cookies.added)
        connect(store, &QWebEngineCookieStore::cookieAdded, this, cookies.added);
    if (cookies.removed)
        connect(store, &QWebEngineCookieStore::cookieRemoved, this, cookies.removed);
    // Every update and check must reach the server, and the update address, credentials included, must not
    // be kept on disk with its answer. The cache stays in memory, where requests that bypass it leave it
    // unread: turning it off altogether clears the disk cache in the background, and the network context
    // renewed when that is done drops the navigation under way, which then never reaches the server.
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setUrlRequestInterceptor(new FromTheServer(m_profile));
    // What earlier versions kept in their cache, update addresses among it, goes.
    QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/QtWebEngine/") +
         Identity::applicationTitle() + QStringLiteral("/Cache"))
        .removeRecursively();
    m_profile->setHttpUserAgent(m_profile->httpUserAgent() + QStringLiteral(" Tolvane/") +
                                QStringLiteral(TOLVANE_VERSION));
    m_profile->settings()->setDefaultTextEncoding(QStringLiteral("utf-8"));
    // A load must not take the keyboard, nor raise or activate the window, from whatever the user is doing.
    m_profile->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    m_profile->settings()->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
    // Nobody sees the page's icon; asking the provider for it at every check is traffic for nothing.
    m_profile->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);

    m_loadTimeout.setSingleShot(true);
    connect(&m_loadTimeout, &QTimer::timeout, this, &WebEngineBrowser::onLoadTimeout);

    m_container = new QWidget(parent);
    auto* layout = new QStackedLayout(m_container);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new QWebEngineView(m_container);
    m_view->setObjectName(QStringLiteral("WBView"));
    layout->addWidget(m_view);
    m_container->setFocusProxy(m_view);
    usePage(new UnattendedPage(m_profile, m_view));
}

void WebEngineBrowser::usePage(QWebEnginePage* page)
{
    nameActionsInJapanese(page);
    connect(page, &QWebEnginePage::loadingChanged, this,
            [this, page](const QWebEngineLoadingInfo& info) { onLoadingChanged(page, info); });
    connect(page, &QWebEnginePage::authenticationRequired, this,
            [this, page](const QUrl& url, QAuthenticator* authenticator) {
                onAuthenticationRequired(page, url, authenticator);
            });
    connect(page, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this, page](const QUrl& url, QAuthenticator* authenticator, const QString&) {
                onAuthenticationRequired(page, url, authenticator);
            });
    connect(page, &QWebEnginePage::certificateError, this,
            [](QWebEngineCertificateError error) { error.rejectCertificate(); });
    connect(page, &QWebEnginePage::renderProcessTerminated, this, [this, page] { onRenderProcessTerminated(page); });
    connect(page, &QWebEnginePage::titleChanged, this, &WebEngineBrowser::titleChanged);
    // Asked for its page before it has one, the view would make one in the default profile; ours is known.
    QWebEnginePage* old = m_page;
    m_page = page;
    m_view->setPage(page);
    if (old != nullptr) {
        old->disconnect(this);
        delete old; // its load ends with it, and its renderer process too when it served nothing else
    }
    m_loadsOnPage = 0;
}

WebEngineBrowser::~WebEngineBrowser()
{
    // The page must go before its profile.
    delete m_container;
}

QWidget* WebEngineBrowser::widget()
{
    return m_container;
}

void WebEngineBrowser::rest()
{
    // The window keeps the still picture of a resting page, and this process ends.
}

void WebEngineBrowser::navigate(const QString& address)
{
    ++m_navigation;
    m_address = address;
    // The bound runs from the first navigation still pending: navigations made meanwhile (a tick every 30 s
    // while a renderer hangs) must not put it off for ever.
    if (!m_pending)
        m_loadTimeout.start(loadBoundMs());
    m_pending = true;
    m_timedOut = false;
    m_notice.clear();
    m_loadFailure.clear();
    if (m_login) {
        // The new address replaces the page that asked; the dialog's page cannot be replaced under it.
        if (m_loginAnswer.cancel)
            m_loginAnswer.cancel();
    } else if (m_loadsOnPage >= kLoadsPerPage) {
        // A renderer that has shown many pages holds on to memory it no longer needs (about 30 MB over a few
        // hundred check pages); a fresh page now and then gives it back.
        usePage(new UnattendedPage(m_profile, m_view));
    }
    const QUrl url = toUrl(address);
    if (isLoadable(url))
        m_page->load(url);
    else
        showNotice(QStringLiteral("アドレスを開けません"), true);
}

QString WebEngineBrowser::title() const
{
    return m_notice.isEmpty() ? m_view->title() : m_notice;
}

void WebEngineBrowser::onLoadingChanged(QWebEnginePage* page, const QWebEngineLoadingInfo& info)
{
    // Our own page reports nothing: its navigation was completed when it was shown. A load cut short by the
    // next navigation stops without a result; only the later one completes. A load the user starts in the
    // page completes as well.
    if (page != m_page || !m_notice.isEmpty())
        return;
    if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && m_pending &&
        info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain &&
        info.errorDomain() != QWebEngineLoadingInfo::NoErrorDomain) {
        // The engine's own name for the failure (net::ERR_CONNECTION_REFUSED and the like) names no address.
        m_loadFailure = info.errorString();
        if (m_loadFailure.isEmpty() || (!info.url().host().isEmpty() && m_loadFailure.contains(info.url().host())))
            m_loadFailure = QStringLiteral("error ") + QString::number(info.errorCode());
    }
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
        info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
        complete();
}

void WebEngineBrowser::showNotice(const QString& title, bool failed)
{
    if (failed && m_pending)
        m_loadFailure = title;
    // The navigation completes with our page's title at once, not when (or whether) the engine reports the
    // page loaded, so no late status of the load it replaces can swallow the completion.
    m_notice = title;
    m_page->setHtml(notice(title, m_address));
    const quint64 navigation = m_navigation;
    QTimer::singleShot(0, this, [this, navigation] {
        if (navigation == m_navigation && m_pending)
            complete();
    });
}

void WebEngineBrowser::complete()
{
    m_pending = false;
    m_loadTimeout.stop();
    ++m_loadsOnPage;
    m_notices.documentComplete();
}

void WebEngineBrowser::onLoadTimeout()
{
    // Chromium waits for as long as a server keeps the connection, an image stalls or a body goes on; the
    // monitor would wait with it.
    if (!m_pending)
        return;
    if (m_login) {
        // Declined, the login ends the load by itself; should it not, the next timeout ends it here.
        if (m_loginAnswer.cancel)
            m_loginAnswer.cancel();
        m_loadTimeout.start(std::min(5000, loadBoundMs()));
        return;
    }
    // A fresh page ends the load for certain, and takes the place of a renderer that no longer answers.
    usePage(new UnattendedPage(m_profile, m_view));
    m_timedOut = true;
    showNotice(QStringLiteral("ページが応答しません"));
}

void WebEngineBrowser::onRenderProcessTerminated(QWebEnginePage* page)
{
    // The load under way ends with its renderer, and Qt reports nothing for it; the next load starts a new one.
    if (page == m_page && m_pending && m_notice.isEmpty())
        complete();
}

void WebEngineBrowser::onAuthenticationRequired(QWebEnginePage* page, const QUrl& url, QAuthenticator* authenticator)
{
    // A null authenticator cancels the request instead of sending empty credentials. A second request while
    // the question is open is cancelled, so dialogs never stack. The window asks the user (see LoginDialog).
    if (m_login || page != m_page || !m_loginAnswer.ask) {
        *authenticator = QAuthenticator();
        return;
    }
    m_login = true;
    if (m_notices.dialogOpen)
        m_notices.dialogOpen(true);
    QString user;
    QString password;
    const QPointer<QWebEnginePage> asking(page);
    const bool accepted = m_loginAnswer.ask(url, authenticator->realm(), &user, &password);
    m_login = false;
    if (m_notices.dialogOpen)
        m_notices.dialogOpen(false);
    if (asking.isNull())
        return; // the page went meanwhile, and its request with it
    if (!accepted) {
        *authenticator = QAuthenticator();
        return;
    }
    authenticator->setUser(user);
    authenticator->setPassword(password);
}

void WebEngineBrowser::addCookies(const QList<QNetworkCookie>& cookies)
{
    giveCookies(m_profile->cookieStore(), cookies);
}

QUrl WebEngineBrowser::url() const
{
    return m_view->url();
}
