/*
 * Answers HTTP requests by hand on sockets driven by the owning thread's event loop, so a test
 * must keep that loop running while a client waits. Each connection's bytes collect in m_pending
 * until the blank line that ends the headers; the request is then recorded, announced, matched to
 * a route and answered. listen() has to come before port() or url() is of use, as the port is
 * chosen then.
 */
#include "support/HttpServer.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

HttpServer::HttpServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // The entry is keyed by the socket's address, which a later socket could reuse, so
                // it goes along with the socket. deleteLater is needed since the socket is still
                // emitting.
                m_pending.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

HttpServer::~HttpServer()
{
    // Connections still open (a silent answer, a stalled body) end with the server; their ends must not reach
    // this object, whose members are gone by then.
    for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>())
        socket->disconnect(this);
}

bool HttpServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost);
}

quint16 HttpServer::port() const
{
    return m_server.serverPort();
}

QString HttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(port()) + path;
}

void HttpServer::route(const QByteArray& path, const Response& response)
{
    m_routes.insert(path, [response](const Request&) { return response; });
}

void HttpServer::route(const QByteArray& path, const std::function<Response(const Request&)>& handler)
{
    m_routes.insert(path, handler);
}

HttpServer::Response HttpServer::page(const QByteArray& title, const QByteArray& contentType)
{
    Response response;
    response.contentType = contentType;
    response.body =
        "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><p>" + title + "</p></body></html>";
    return response;
}

void HttpServer::routeLogin(const QByteArray& path, const QByteArray& loggedIn)
{
    route(path, [loggedIn](const Request& request) {
        // Header names were lowered in onReadyRead, hence the spelling. Any credentials will do,
        // as the value is not looked at.
        if (request.headers.contains("authorization"))
            return page(loggedIn);
        Response response = page("401");
        response.status = 401;
        response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"dyndns\"")));
        return response;
    });
}

void HttpServer::routeStalledImage(const QByteArray& path)
{
    Response stall;
    stall.contentType = "image/png";
    stall.body = "x";
    // One byte is sent and Content-Length says 2, so the client goes on waiting for the second.
    stall.bodyKind = Response::HeadersOnly;
    route(path, stall);
}

QList<HttpServer::Request> HttpServer::requestsFor(const QByteArray& path) const
{
    QList<Request> found;
    for (const Request& request : requests) {
        // Compares the query too: "/u" does not find a request for "/u?a=1", although the route
        // "/u" can answer it.
        if (request.path == path)
            found.append(request);
    }
    return found;
}

void HttpServer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_pending[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // The reference is finished with before the signal and the handler run: if they spin the event
    // loop, a new connection can grow m_pending and move the entry.
    buffer.clear();
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Recorded before any answer, so silent and 404 requests are listed too, and a directly
    // connected slot can still set the route for this one.
    requests.append(request);
    emit requestReceived(request.path);

    QByteArray routePath = request.path;
    // The full path goes first, so a route for "/u?a=1" wins over "/u", which serves the other
    // queries.
    if (!m_routes.contains(routePath))
        routePath = routePath.left(routePath.indexOf('?'));
    Response response;
    if (const auto it = m_routes.constFind(routePath); it != m_routes.cend()) {
        response = (*it)(request);
    } else {
        response.status = 404;
        response.body = "<html><head><title>Not Found</title></head><body>Not Found</body></html>";
    }
    if (response.silent)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    if (response.bodyKind == Response::Endless)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " +
                QByteArray::number(response.body.size() + (response.bodyKind == Response::HeadersOnly ? 1 : 0)) +
                "\r\n";
    if (!response.cacheable)
        head += "Cache-Control: no-store\r\n";
    head += "Connection: close\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    switch (response.bodyKind) {
    case Response::Whole:
        socket->write(head + "\r\n" + response.body);
        socket->disconnectFromHost();
        break;
    case Response::HeadersOnly:
        socket->write(head + "\r\n" + response.body); // one byte short of what the headers promise
        break;
    case Response::Endless:
        // The size is in hex, so 26 bytes are announced as 1a. The body must not be empty, since a
        // chunk of size 0 ends a chunked answer.
        socket->write(head + "\r\n" + QByteArray::number(response.body.size(), 16) + "\r\n" + response.body + "\r\n");
        // Waits for the buffer to drain before adding a chunk, so the client's reading sets the
        // pace and memory stays bounded.
        connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
            if (socket->bytesToWrite() == 0)
                sendEndlessBody(socket);
        });
        break;
    }
}

void HttpServer::sendEndlessBody(QTcpSocket* socket)
{
    // Built once: 65536 bytes, announced as 10000 in hex, with a newline at 79, 159 and so on,
    // making lines of 80 bytes.
    static const QByteArray chunk = []() -> QByteArray {
        QByteArray text(64 * 1024, 'x');
        for (qsizetype i = 79; i < text.size(); i += 80)
            text[i] = '\n';
        return QByteArray::number(text.size(), 16) + "\r\n" + text + "\r\n";
    }();
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->write(chunk);
}

// Lets the system pick a free port and gives it back at once. Nothing reserves it afterwards, so
// use it promptly.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
