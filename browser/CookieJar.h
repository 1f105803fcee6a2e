#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QNetworkCookie;

// The cookies that outlast a run (those with an expiry), kept in a file of the program's own, owner-only.
// The engine's profile is off the record, so a page load writes nothing to disk: only a cookie the server
// changes is written, here. Changes are gathered into at most one write a second, and one at the end.
class CookieJar : public QObject
{
    Q_OBJECT

public:
    // Told once, with the file's name, when the jar cannot be read or written; told again only after a
    // write succeeded in between.
    using ProblemReporter = std::function<void(const QString& message)>;

    // The engine's own limits (Chromium's): more than these it drops as it loads them.
    static constexpr int kMaxPerDomain = 180;
    static constexpr int kMaxCookies = 3300;
    static constexpr int kWriteIntervalMs = 1000;

    explicit CookieJar(QString file, ProblemReporter reportProblem = {}, QObject* parent = nullptr);
    // Writes what is still unwritten.
    ~CookieJar() override;

    // $XDG_DATA_HOME/<company>/<title>/cookies, from the names the program gives the application
    static QString defaultFile();

    // The cookies kept from the last run that have not expired, oldest first, within the engine's limits
    // (the newest kept). A link or anything but a regular file is not read: the jar starts empty.
    QList<QNetworkCookie> load();
    // A session cookie is for this run only: it is never written, and it replaces a kept one of its name.
    void insert(const QNetworkCookie& cookie);
    void remove(const QNetworkCookie& cookie);
    // Writes now if anything changed since the last write; false when the write failed.
    bool flush();

signals:
    // After every write that reached the disk.
    void written();

private:
    struct Entry
    {
        QByteArray form; // as the file holds it, one line
        QDateTime expiry;
        quint64 order; // the later, the newer
    };

    void changed();
    bool write();
    void report(const QString& message);

    QString m_file;
    ProblemReporter m_reportProblem;
    QHash<QByteArray, Entry> m_cookies; // domain, path and name to the cookie
    quint64 m_nextOrder = 0;
    bool m_dirty = false;
    bool m_reported = false;
    QTimer m_gather;
};
