#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 for the tests' pages. Answers each request from its routes (404
// otherwise), records every request, and closes the connection after each answer.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    struct Response
    {
        int status = 200;
        QByteArray contentType = "text/html; charset=utf-8";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool silent = false;    // accept the request and never answer
        bool cacheable = false; // leave out the "Cache-Control: no-store" every other answer has
        enum Body { Whole, HeadersOnly, Endless };
        // HeadersOnly: the headers promise the body, which never comes. Endless: a chunked body that goes on
        // as fast as it is read, until the client goes away.
        Body bodyKind = Whole;
    };
    struct Request
    {
        QByteArray method;
        QByteArray path;                       // with its query
        QHash<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    bool listen();
    quint16 port() const;
    QString url(const QString& path) const;

    void route(const QByteArray& path, const Response& response);
    void route(const QByteArray& path, const std::function<Response(const Request&)>& handler);
    static Response page(const QByteArray& title, const QByteArray& contentType = "text/html; charset=utf-8");
    // A page behind a Basic login (realm "dyndns"): a 401 titled "401" to every request without credentials,
    // a page titled loggedIn to one with them.
    void routeLogin(const QByteArray& path, const QByteArray& loggedIn = "ログイン済み");
    // An image whose headers promise a body that never comes: a page that shows it never finishes loading.
    void routeStalledImage(const QByteArray& path);

    QList<Request> requestsFor(const QByteArray& path) const;
    QList<Request> requests;

signals:
    void requestReceived(const QByteArray& path);

private:
    void onReadyRead(QTcpSocket* socket);
    static void sendEndlessBody(QTcpSocket* socket);

    QHash<QByteArray, std::function<Response(const Request&)>> m_routes;
    QHash<QTcpSocket*, QByteArray> m_pending;
    // Last, so that it goes first: its sockets, which it owns, tell of their end into m_pending.
    QTcpServer m_server;
};

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort();
