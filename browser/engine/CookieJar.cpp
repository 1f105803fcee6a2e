#include "browser/engine/CookieJar.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QWebEngineCookieStore>

namespace {

QByteArray keyOf(const QNetworkCookie& cookie)
{
    return cookie.domain().toUtf8() + '\n' + cookie.path().toUtf8() + '\n' + cookie.name();
}

// The address the cookie belongs to, as the store wants it for a cookie set from outside a page.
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

} // namespace

CookieJar::CookieJar(QWebEngineCookieStore* store, QString file, QObject* parent)
    : QObject(parent), m_file(std::move(file))
{
    QFile saved(m_file);
    if (saved.open(QIODevice::ReadOnly)) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QByteArray& line : saved.readAll().split('\n')) {
            for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(line)) {
                if (cookie.isSessionCookie() || cookie.expirationDate() <= now)
                    continue;
                m_cookies.insert(keyOf(cookie), cookie.toRawForm(QNetworkCookie::Full));
                // A cookie of one host only (no leading dot) stays one: given a domain, the store would widen
                // it to the host's subdomains.
                QNetworkCookie given = cookie;
                if (!cookie.domain().startsWith(QLatin1Char('.')))
                    given.setDomain(QString());
                store->setCookie(given, originOf(cookie));
            }
        }
    }
    connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieJar::added);
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, &CookieJar::removed);
}

QString CookieJar::defaultFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/cookies");
}

void CookieJar::added(const QNetworkCookie& cookie)
{
    if (cookie.isSessionCookie())
        return; // kept for this run only, as any browser does
    const QByteArray form = cookie.toRawForm(QNetworkCookie::Full);
    const QByteArray key = keyOf(cookie);
    if (m_cookies.value(key) == form)
        return; // the same again (also each cookie this jar gave the store at the start)
    m_cookies.insert(key, form);
    save();
}

void CookieJar::removed(const QNetworkCookie& cookie)
{
    if (m_cookies.remove(keyOf(cookie)) > 0)
        save();
}

void CookieJar::save()
{
    // A cookie may be a login: the file is the user's alone, and a crash leaves the old one whole.
    const QString folder = QFileInfo(m_file).absolutePath();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSaveFile file(m_file);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    for (const QByteArray& form : std::as_const(m_cookies))
        file.write(form + '\n');
    file.commit();
}
