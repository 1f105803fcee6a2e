#include "browser/CookieJar.h"

#include "core/OwnFiles.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QStandardPaths>

#include <algorithm>

namespace {

QByteArray keyOf(const QNetworkCookie& cookie)
{
    return cookie.domain().toUtf8() + '\n' + cookie.path().toUtf8() + '\n' + cookie.name();
}

// The engine counts a host's cookies together, whether they are the host's own or for its subdomains too.
QString domainOf(const QByteArray& key)
{
    QString domain = QString::fromUtf8(key.left(key.indexOf('\n'))).toLower();
    if (domain.startsWith(QLatin1Char('.')))
        domain.remove(0, 1);
    return domain;
}

// Far more than the engine's 3300 cookies take; a file larger than this is not read.
constexpr qint64 kLargestFile = 16 * 1024 * 1024;

} // namespace

CookieJar::CookieJar(QString file, ProblemReporter reportProblem, QObject* parent)
    : QObject(parent), m_file(std::move(file)), m_reportProblem(std::move(reportProblem))
{
    m_gather.setSingleShot(true);
    m_gather.setInterval(kWriteIntervalMs);
    connect(&m_gather, &QTimer::timeout, this, &CookieJar::flush);
    if (QCoreApplication::instance() != nullptr)
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &CookieJar::flush);
}

CookieJar::~CookieJar()
{
    flush();
}

QString CookieJar::defaultFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/cookies");
}

QList<QNetworkCookie> CookieJar::load()
{
    m_cookies.clear();
    m_nextOrder = 0;
    // Never through a link, and never anything but a file: a jar that points elsewhere would have that file
    // read as cookies now and replaced by them later.
    const Expected<QByteArray> read = OwnFiles::read(m_file, kLargestFile);
    if (!read) {
        if (!read.error().missing()) // no jar yet is no problem
            report(QStringLiteral("クッキーファイルを読めません: ") + m_file + QStringLiteral(": ") +
                   read.error().reason);
        return {};
    }
    const QByteArray& content = read.value();

    const QDateTime now = QDateTime::currentDateTimeUtc();
    qsizetype lines = 0;
    for (const QByteArray& line : content.split('\n')) {
        if (line.isEmpty())
            continue;
        ++lines;
        for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(line)) {
            if (cookie.isSessionCookie() || cookie.expirationDate() <= now)
                continue;
            // A later line holds the newer form of the same cookie.
            m_cookies.insert(keyOf(cookie),
                             Entry{cookie.toRawForm(QNetworkCookie::Full), cookie.expirationDate(), m_nextOrder++});
        }
    }

    // The engine would drop the oldest beyond its limits one by one as they arrive; they go here at once.
    QHash<QString, QList<QHash<QByteArray, Entry>::const_iterator>> groups;
    for (auto it = m_cookies.cbegin(); it != m_cookies.cend(); ++it)
        groups[domainOf(it.key())].append(it);
    const auto newerFirst = [](const auto& a, const auto& b) { return a->order > b->order; };
    QList<QHash<QByteArray, Entry>::const_iterator> kept;
    kept.reserve(m_cookies.size());
    for (auto& group : groups) {
        if (group.size() > kMaxPerDomain) {
            std::nth_element(group.begin(), group.begin() + kMaxPerDomain, group.end(), newerFirst);
            group.resize(kMaxPerDomain);
        }
        kept.append(group);
    }
    if (kept.size() > kMaxCookies) {
        std::nth_element(kept.begin(), kept.begin() + kMaxCookies, kept.end(), newerFirst);
        kept.resize(kMaxCookies);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->order < b->order; });

    QHash<QByteArray, Entry> cookies;
    cookies.reserve(kept.size());
    QList<QNetworkCookie> result;
    result.reserve(kept.size());
    for (const auto& it : std::as_const(kept)) {
        cookies.insert(it.key(), it.value());
        result.append(QNetworkCookie::parseCookies(it->form));
    }
    m_cookies = std::move(cookies);
    // What was dropped (expired, beyond the limits, repeated) leaves the file with the next write.
    if (lines != m_cookies.size())
        changed();
    return result;
}

void CookieJar::insert(const QNetworkCookie& cookie)
{
    const QByteArray key = keyOf(cookie);
    if (cookie.isSessionCookie() || cookie.expirationDate() <= QDateTime::currentDateTimeUtc()) {
        // Kept for this run only, as any browser does; a kept cookie it replaces is gone.
        if (m_cookies.remove(key) > 0)
            changed();
        return;
    }
    const QByteArray form = cookie.toRawForm(QNetworkCookie::Full);
    const auto it = m_cookies.constFind(key);
    if (it != m_cookies.cend() && it->form == form)
        return; // the same again (also each cookie this jar gave the engine at the start)
    m_cookies.insert(key, Entry{form, cookie.expirationDate(), m_nextOrder++});
    changed();
}

void CookieJar::remove(const QNetworkCookie& cookie)
{
    if (m_cookies.remove(keyOf(cookie)) > 0)
        changed();
}

void CookieJar::changed()
{
    m_dirty = true;
    if (!m_gather.isActive())
        m_gather.start();
}

bool CookieJar::flush()
{
    m_gather.stop();
    if (!m_dirty)
        return true;
    if (!write())
        return false; // tried again with the next change, or at the end
    m_dirty = false;
    m_reported = false;
    emit written();
    return true;
}

bool CookieJar::write()
{
    QByteArray content;
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QList<const Entry*> entries;
        entries.reserve(m_cookies.size());
        for (const Entry& entry : std::as_const(m_cookies)) {
            if (entry.expiry > now)
                entries.append(&entry);
        }
        std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
        for (const Entry* entry : std::as_const(entries))
            content += entry->form + '\n';
    }

    // A cookie may be a login: the file is the user's alone, and a crash leaves the old one whole. The new
    // file takes the place of the name, so a link there is replaced, never written through.
    const Expected<Saved> saved = OwnFiles::save(m_file, content);
    if (!saved)
        report(QStringLiteral("クッキーファイルを保存できません: ") + m_file + QStringLiteral(": ") +
               saved.error().reason);
    return bool(saved);
}

void CookieJar::report(const QString& message)
{
    if (m_reported)
        return;
    m_reported = true;
    if (m_reportProblem)
        m_reportProblem(message);
}
