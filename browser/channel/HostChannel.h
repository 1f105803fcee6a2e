#pragma once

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
        int fd = -1; // owned by the handler once handed over
    };
    using Handler = std::function<void(Message&)>;

    // Takes the descriptor, made non-blocking and closed with the channel.
    HostChannel(int fd, Handler handler, QObject* parent = nullptr);
    ~HostChannel() override;

    // False once the other end has gone; what is sent then is dropped.
    bool isOpen() const { return m_fd >= 0; }
    void send(quint32 kind, const QByteArray& payload = {}, int fd = -1);

    template <typename... Fields> static QByteArray pack(const Fields&... fields)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        (out << ... << fields);
        return bytes;
    }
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

private:
    void readAvailable();
    void writePending();
    void dispatch();
    void close();

    struct Outgoing
    {
        QByteArray bytes;
        int fd = -1;
    };

    int m_fd = -1;
    Handler m_handler;
    QSocketNotifier* m_readable = nullptr;
    QSocketNotifier* m_writable = nullptr;
    QByteArray m_input;
    QList<int> m_receivedFds;
    QList<Message> m_ready;
    QList<Outgoing> m_output;
    std::shared_ptr<bool> m_alive;
    bool m_closedSignalled = false;
};
