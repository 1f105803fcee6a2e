#include "browser/engine/WebEngineBrowser.h"

#include "browser/engine/LoginDialog.h"

#include <QAuthenticator>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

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

// As an address bar reads it: an address written with its scheme is taken as written, anything else is
// completed ("example.com/u" is http). fromUserInput alone would turn a mistyped "http://..." into a
// request for a host named "http".
QUrl toUrl(const QString& text)
{
    const QString trimmed = text.trimmed();
    QUrl written(trimmed, QUrl::TolerantMode);
    if (!written.scheme().isEmpty() && trimmed.contains(QLatin1String("://")))
        return written;
    return QUrl::fromUserInput(trimmed);
}

// The pages' console messages would go to standard error, and they quote addresses, tokens included.
class QuietPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

// A page of our own, for the loads that Qt would never report as finished.
QString notice(const QString& title, const QString& address)
{
    const QString shown = address.size() > 200 ? address.left(200) + QStringLiteral("…") : address;
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + title +
           QStringLiteral("</title></head><body><p>") + title + QStringLiteral(": <code>") + shown.toHtmlEscaped() +
           QStringLiteral("</code></p></body></html>");
}

} // namespace

WebEngineBrowser::WebEngineBrowser(QWidget* parent, std::function<void()> documentComplete)
    : m_documentComplete(std::move(documentComplete))
{
    // A named profile keeps its cookies on disk, under the user's data folder, from one run to the next.
    m_profile = new QWebEngineProfile(QStringLiteral("Tolvane"), this);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    m_profile->setHttpUserAgent(m_profile->httpUserAgent() + QStringLiteral(" Tolvane/") +
                                QStringLiteral(TOLVANE_VERSION));
    m_profile->settings()->setDefaultTextEncoding(QStringLiteral("utf-8"));

    m_loadTimeout.setSingleShot(true);
    m_loadTimeout.setInterval(kLoadTimeoutMs);
    connect(&m_loadTimeout, &QTimer::timeout, this, &WebEngineBrowser::onLoadTimeout);

    m_view = new QWebEngineView(parent);
    m_view->setObjectName(QStringLiteral("WBView"));
    usePage(new QuietPage(m_profile, m_view));
}

void WebEngineBrowser::usePage(QWebEnginePage* page)
{
    connect(page, &QWebEnginePage::loadingChanged, this, &WebEngineBrowser::onLoadingChanged);
    connect(page, &QWebEnginePage::authenticationRequired, this, &WebEngineBrowser::onAuthenticationRequired);
    connect(page, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl& url, QAuthenticator* authenticator, const QString&) {
                onAuthenticationRequired(url, authenticator);
            });
    connect(page, &QWebEnginePage::certificateError, this,
            [](QWebEngineCertificateError error) { error.rejectCertificate(); });
    connect(page, &QWebEnginePage::renderProcessTerminated, this, &WebEngineBrowser::onRenderProcessTerminated);
    // Asked for its page before it has one, the view would make one in the default profile; ours is known.
    QWebEnginePage* old = m_page;
    m_page = page;
    m_view->setPage(page);
    if (old != nullptr) {
        old->disconnect(this);
        delete old; // its renderer process ends with it
    }
    m_loadsOnPage = 0;
}

WebEngineBrowser::~WebEngineBrowser()
{
    // The page must go before its profile.
    delete m_view;
}

QWidget* WebEngineBrowser::widget()
{
    return m_view;
}

void WebEngineBrowser::navigate(const QString& address)
{
    m_address = address;
    m_pending = true;
    m_loadTimeout.start();
    // A renderer that has shown many pages holds on to memory it no longer needs (about 30 MB over a few
    // hundred check pages); a fresh page now and then gives it back.
    if (m_loadsOnPage >= kLoadsPerPage)
        usePage(new QuietPage(m_profile, m_view));
    const QUrl url = toUrl(address);
    if (isLoadable(url))
        m_view->load(url);
    else
        m_view->setHtml(notice(QStringLiteral("アドレスを開けません"), address));
}

QString WebEngineBrowser::title() const
{
    return m_view->title();
}

void WebEngineBrowser::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    // A load cut short by the next navigation stops without a result; only the later one completes. A load
    // the user starts in the page completes as well.
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
        info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
        complete();
}

void WebEngineBrowser::complete()
{
    m_pending = false;
    m_loadTimeout.stop();
    ++m_loadsOnPage;
    m_documentComplete();
}

void WebEngineBrowser::onLoadTimeout()
{
    // Chromium waits for a server that accepts and never answers for as long as the connection lasts; the
    // monitor would wait with it.
    if (!m_pending)
        return;
    m_view->stop();
    m_view->setHtml(notice(QStringLiteral("ページが応答しません"), m_address));
}

void WebEngineBrowser::onRenderProcessTerminated()
{
    // The load under way ends with its renderer, and Qt reports nothing for it; the next load starts a new one.
    if (m_pending)
        complete();
}

void WebEngineBrowser::onAuthenticationRequired(const QUrl& url, QAuthenticator* authenticator)
{
    // A second request while the dialog is open is cancelled, so dialogs never stack up.
    if (m_loginOpen) {
        *authenticator = QAuthenticator();
        return;
    }
    m_loginOpen = true;
    LoginDialog dialog(url, authenticator->realm(), m_view);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    m_loginOpen = false;
    if (!accepted) {
        // A null authenticator cancels the request instead of sending empty credentials.
        *authenticator = QAuthenticator();
        return;
    }
    authenticator->setUser(dialog.user());
    authenticator->setPassword(dialog.password());
}
