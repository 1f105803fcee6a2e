#include "browser/HostChannel.h"

#include <QSocketNotifier>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// length of the payload, kind, and whether a descriptor rides along
constexpr int kHeader = 9;
// A frame's size is sent, never its pixels; anything this large is a broken stream.
constexpr quint32 kLargestPayload = 64u * 1024 * 1024;

} // namespace

HostChannel::HostChannel(int fd, Handler handler, QObject* parent)
    : QObject(parent), m_fd(fd), m_handler(std::move(handler)), m_alive(std::make_shared<bool>(true))
{
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    m_readable = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Read, this);
    m_writable = new QSocketNotifier(qintptr(m_fd), QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_readable, &QSocketNotifier::activated, this, &HostChannel::readAvailable);
    connect(m_writable, &QSocketNotifier::activated, this, &HostChannel::writePending);
}

HostChannel::~HostChannel()
{
    *m_alive = false;
    for (const Message& message : std::as_const(m_ready)) {
        if (message.fd >= 0)
            ::close(message.fd);
    }
    for (const int fd : std::as_const(m_receivedFds))
        ::close(fd);
    for (const Outgoing& out : std::as_const(m_output)) {
        if (out.fd >= 0)
            ::close(out.fd);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

void HostChannel::send(quint32 kind, const QByteArray& payload, int fd)
{
    if (m_fd < 0)
        return;
    Outgoing out;
    out.bytes.resize(kHeader);
    qToLittleEndian(quint32(payload.size()), out.bytes.data());
    qToLittleEndian(kind, out.bytes.data() + 4);
    out.bytes[8] = fd >= 0 ? 1 : 0;
    out.bytes += payload;
    if (fd >= 0)
        out.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    m_output.append(std::move(out));
    writePending();
}

void HostChannel::writePending()
{
    while (m_fd >= 0 && !m_output.isEmpty()) {
        Outgoing& out = m_output.first();
        iovec part{out.bytes.data(), size_t(out.bytes.size())};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (out.fd >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof(control);
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &out.fd, sizeof(int));
        }
        const ssize_t sent = ::sendmsg(m_fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            close();
            return;
        }
        // The descriptor went with the first byte.
        if (out.fd >= 0) {
            ::close(out.fd);
            out.fd = -1;
        }
        out.bytes.remove(0, qsizetype(sent));
        if (out.bytes.isEmpty())
            m_output.removeFirst();
    }
    if (m_writable != nullptr)
        m_writable->setEnabled(m_fd >= 0 && !m_output.isEmpty());
}

void HostChannel::readAvailable()
{
    while (m_fd >= 0) {
        char buffer[65536];
        iovec part{buffer, sizeof(buffer)};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        const ssize_t got = ::recvmsg(m_fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            close();
            break;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    m_receivedFds.append(fd);
                }
            }
        }
        m_input.append(buffer, qsizetype(got));
    }
    while (m_input.size() >= kHeader) {
        const quint32 length = qFromLittleEndian<quint32>(m_input.constData());
        if (length > kLargestPayload) {
            close();
            break;
        }
        if (m_input.size() < kHeader + qsizetype(length))
            break;
        Message message;
        message.kind = qFromLittleEndian<quint32>(m_input.constData() + 4);
        if (m_input.at(8) != 0 && !m_receivedFds.isEmpty())
            message.fd = m_receivedFds.takeFirst();
        message.payload = m_input.mid(kHeader, length);
        m_input.remove(0, kHeader + qsizetype(length));
        m_ready.append(std::move(message));
    }
    dispatch();
}

void HostChannel::dispatch()
{
    // Re-entered from a handler's nested event loop, this goes on with the next message, so that the order
    // holds and the loop that waits for an answer gets it.
    const std::shared_ptr<bool> alive = m_alive;
    while (*alive && !m_ready.isEmpty()) {
        Message message = m_ready.takeFirst();
        m_handler(message);
        if (message.fd >= 0)
            ::close(message.fd);
    }
    if (*alive && m_fd < 0 && m_ready.isEmpty() && !m_closedSignalled) {
        m_closedSignalled = true;
        emit closed();
    }
}

void HostChannel::close()
{
    if (m_fd < 0)
        return;
    // Called from a notifier's own signal: the notifiers go once it has returned.
    m_readable->setEnabled(false);
    m_readable->deleteLater();
    m_readable = nullptr;
    m_writable->setEnabled(false);
    m_writable->deleteLater();
    m_writable = nullptr;
    ::close(m_fd);
    m_fd = -1;
    // After the messages that came before the end.
    QMetaObject::invokeMethod(this, &HostChannel::dispatch, Qt::QueuedConnection);
}
