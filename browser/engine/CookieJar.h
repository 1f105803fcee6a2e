#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

class QNetworkCookie;
class QWebEngineCookieStore;

// The cookies that outlast a run (those with an expiry), kept in a file of the program's own, owner-only.
// The engine's profile is off the record, so a page load writes nothing to disk: no history, no visited
// links, no storage; only a cookie the server changes is written, here.
class CookieJar : public QObject
{
    Q_OBJECT

public:
    CookieJar(QWebEngineCookieStore* store, QString file, QObject* parent = nullptr);

    // $XDG_DATA_HOME/<company>/<title>/cookies, from the names the program gives the application
    static QString defaultFile();

private:
    void added(const QNetworkCookie& cookie);
    void removed(const QNetworkCookie& cookie);
    void save();

    QString m_file;
    QMap<QByteArray, QByteArray> m_cookies; // domain, path and name to the cookie's full form
};
