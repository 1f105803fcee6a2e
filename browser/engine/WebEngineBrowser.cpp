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

bool needsHost(const QString& scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp") ||
           scheme == QLatin1String("ws") || scheme == QLatin1String("wss");
}

// Qt starts no load at all, and so reports nothing, for these.
bool isLoadable(const QUrl& url)
{
    if (!url.isValid() || url.isEmpty() || url.scheme().isEmpty())
        return false;
    return !(needsHost(url.scheme()) && url.host().isEmpty());
}

QString unloadablePage(const QString& address)
{
    return QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>アドレスを開けません</title>"
                          "</head><body><p>アドレスを開けません: <code>") +
           address.toHtmlEscaped() + QStringLiteral("</code></p></body></html>");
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

    m_view = new QWebEngineView(parent);
    m_view->setObjectName(QStringLiteral("WBView"));
    usePage(new QWebEnginePage(m_profile, m_view));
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
    // A renderer that has shown many pages holds on to memory it no longer needs (about 30 MB over a few
    // hundred check pages); a fresh page now and then gives it back.
    if (m_loadsOnPage >= kLoadsPerPage)
        usePage(new QWebEnginePage(m_profile, m_view));
    const QUrl url = QUrl::fromUserInput(address);
    if (isLoadable(url))
        m_view->load(url);
    else
        m_view->setHtml(unloadablePage(address));
}

QString WebEngineBrowser::title() const
{
    return m_view->title();
}

void WebEngineBrowser::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    // A load cut short by the next navigation stops without a result; only the later one completes.
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus ||
        info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        ++m_loadsOnPage;
        m_documentComplete();
    }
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
