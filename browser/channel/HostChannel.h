#pragma once

#include "browser/channel/HostSchema.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

// One end of the socket pair between the window and the page host: messages framed by their length, never
// a blocking read or write, a file descriptor passed along where a message carries one (SCM_RIGHTS).
// Every message that arrives is checked against the other side's rules (HostSchema) before a handler sees
// it; the first that breaks them closes the channel, and no message after it is handled.
// A handler may run a nested event loop (the next messages are handled inside it, in order) or delete the
// channel (the messages after it are dropped).
class HostChannel : public QObject
{
    Q_OBJECT

public:
    struct Message
    {
        quint32 kind = 0;
        QByteArray payload;
        int fd = -1; // owned by the handler once handed over; closed after it otherwise
    };
    using Handler = std::function<void(Message&)>;

    // Takes the descriptor, made non-blocking and closed with the channel; peer is the side at the other end.
    HostChannel(int fd, HostSchema::From peer, Handler handler, QObject* parent = nullptr);
    ~HostChannel() override;

    // False once the other end has gone or broke the rules; what is sent then is dropped.
    bool isOpen() const { return m_fd >= 0; }
    // Queued, and written as the other end reads. A message that breaks this side's own rules is a fault of
    // this program: it is dropped with a warning, since the other end would take it as a lie.
    void send(quint32 kind, const QByteArray& payload = {}, int fd = -1);
    // Bytes queued and not yet written.
    qsizetype unsent() const { return m_unsent; }
    // Nothing more is read, handled, sent or signalled, not even what came already; its descriptors are
    // closed. Safe from a handler: the channel may then go later.
    void shut();

    template <typename... Fields> static QByteArray pack(const Fields&... fields)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        (out << ... << fields);
        return bytes;
    }
    // Of a payload that passed its check: its fields in order.
    template <typename... Fields> static bool unpack(const QByteArray& bytes, Fields&... fields)
    {
        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_6_4);
        (in >> ... >> fields);
        return in.status() == QDataStream::Ok;
    }

signals:
    // The other end closed or the stream broke; emitted once, and later than any message before it.
    void closed();
    // What came broke the rules (why, for the error entry), or the other end read nothing for so long that
    // the unsent output passed its bound; the channel is closed. Emitted once instead of closed(), later
    // than every message before the fault.
    void refused(const QString& why);

private:
    void readAvailable();
    void parse();
    void writePending();
    void dispatch();
    void close();
    void refuse(const QString& why);

    struct Outgoing
    {
        QByteArray bytes;
        int fd = -1;
    };
    // A descriptor, and the bytes of the stream that came with it: the message it belongs to begins there.
    struct Arrived
    {
        qint64 from = 0;
        qint64 to = 0;
        int fd = -1;
        bool more = false; // others came with it, and were closed
    };

    int m_fd = -1;
    HostSchema::From m_peer;
    Handler m_handler;
    QSocketNotifier* m_readable = nullptr;
    QSocketNotifier* m_writable = nullptr;
    QByteArray m_input;
    qint64 m_inputAt = 0; // where m_input begins in the stream
    QList<Arrived> m_arrived;
    QList<Message> m_ready;
    QList<Outgoing> m_output;
    qsizetype m_unsent = 0;
    QString m_refusal;
    std::shared_ptr<bool> m_alive;
    bool m_endSignalled = false;
};
