#include "browser/channel/HostChannel.h"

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
// Reads in one wake-up of the event loop, so that a peer that writes without end cannot hold it.
constexpr int kReadsPerWakeUp = 64;

void closeAll(QList<int>& fds)
{
    for (const int fd : std::as_const(fds))
        ::close(fd);
    fds.clear();
}

} // namespace

HostChannel::HostChannel(int fd, HostSchema::From peer, Handler handler, QObject* parent)
    : QObject(parent), m_fd(fd), m_peer(peer), m_handler(std::move(handler)), m_alive(std::make_shared<bool>(true))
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
    for (const Arrived& arrived : std::as_const(m_arrived))
        ::close(arrived.fd);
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
    const HostSchema::Rule* rule = HostSchema::ruleFor(kind);
    const QString wrong = rule == nullptr || rule->from == m_peer ? QStringLiteral("not ours to send")
                          : fd >= 0 && !rule->descriptor          ? QStringLiteral("carries no descriptor")
                                                                  : HostSchema::check(*rule, payload);
    if (!wrong.isEmpty()) {
        qWarning("HostChannel: %s not sent: %s", qPrintable(HostSchema::nameOf(kind)), qPrintable(wrong));
        return;
    }
    if (m_unsent + kHeader + payload.size() > HostSchema::kMostUnsent) {
        refuse(QStringLiteral("相手が読まないまま %1 バイトが溜まりました").arg(m_unsent));
        return;
    }
    Outgoing out;
    out.bytes.resize(kHeader);
    qToLittleEndian(quint32(payload.size()), out.bytes.data());
    qToLittleEndian(kind, out.bytes.data() + 4);
    out.bytes[8] = fd >= 0 ? 1 : 0;
    out.bytes += payload;
    if (fd >= 0)
        out.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    m_unsent += out.bytes.size();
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
        // The descriptor went with the first byte, which begins the message on the other side's read.
        if (out.fd >= 0) {
            ::close(out.fd);
            out.fd = -1;
        }
        m_unsent -= qsizetype(sent);
        out.bytes.remove(0, qsizetype(sent));
        if (out.bytes.isEmpty())
            m_output.removeFirst();
    }
    if (m_writable != nullptr)
        m_writable->setEnabled(m_fd >= 0 && !m_output.isEmpty());
}

void HostChannel::readAvailable()
{
    for (int reads = 0; m_fd >= 0 && reads < kReadsPerWakeUp; ++reads) {
        char buffer[65536];
        iovec part{buffer, sizeof(buffer)};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // Room for two: a second one is a lie to be seen, not a descriptor the kernel drops unseen.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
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
        QList<int> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    fds.append(fd);
                }
            }
        }
        // The kernel gives the descriptors of one write with the read that holds its first byte, and ends
        // that read with them: they are the last message's that begins in it.
        const qint64 end = m_inputAt + m_input.size();
        if (!fds.isEmpty()) {
            const bool more = fds.size() > 1 || (header.msg_flags & MSG_CTRUNC) != 0;
            m_arrived.append({end, end + got, fds.takeFirst(), more});
            closeAll(fds);
        }
        m_input.append(buffer, qsizetype(got));
        parse();
    }
    dispatch();
}

void HostChannel::parse()
{
    qsizetype at = 0;
    while (m_refusal.isEmpty() && m_input.size() - at >= kHeader) {
        const char* head = m_input.constData() + at;
        const quint32 length = qFromLittleEndian<quint32>(head);
        const quint32 kind = qFromLittleEndian<quint32>(head + 4);
        const quint8 flag = quint8(head[8]);
        const HostSchema::Rule* rule = HostSchema::ruleFor(kind);
        const QString name = HostSchema::nameOf(kind);
        // Checked at the header, so that a lie about the length is never waited for nor kept.
        if (rule == nullptr || rule->from != m_peer) {
            refuse(name + QStringLiteral(": この相手からは来ない種類です"));
            break;
        }
        if (length > HostSchema::largestPayload(*rule)) {
            refuse(name + QStringLiteral(": %1 バイトは長すぎます").arg(length));
            break;
        }
        if (flag > 1 || (flag == 1 && !rule->descriptor)) {
            refuse(name + QStringLiteral(": 記述子を運ばない種類です"));
            break;
        }
        const qint64 start = m_inputAt + at;
        if (!m_arrived.isEmpty() && m_arrived.first().to <= start) {
            refuse(QStringLiteral("どのメッセージのものでもない記述子が来ました"));
            break;
        }
        const bool descriptorHere = !m_arrived.isEmpty() && m_arrived.first().from <= start;
        if (flag == 1 && !descriptorHere) {
            refuse(name + QStringLiteral(": 記述子が付いていません"));
            break;
        }
        // The last message that begins in the read that brought a descriptor is the one it came with.
        if (flag == 0 && descriptorHere && start + kHeader + qint64(length) >= m_arrived.first().to) {
            refuse(name + QStringLiteral(": どのメッセージのものでもない記述子が来ました"));
            break;
        }
        if (flag == 1 && m_arrived.first().more) {
            refuse(name + QStringLiteral(": 一度に二つ以上の記述子が来ました"));
            break;
        }
        if (m_input.size() - at < kHeader + qsizetype(length))
            break;
        Message message;
        message.kind = kind;
        if (flag == 1)
            message.fd = m_arrived.takeFirst().fd;
        message.payload = m_input.mid(at + kHeader, qsizetype(length));
        at += kHeader + qsizetype(length);
        const QString wrong = HostSchema::check(*rule, message.payload);
        if (!wrong.isEmpty()) {
            if (message.fd >= 0)
                ::close(message.fd);
            refuse(name + QStringLiteral(": ") + wrong);
            break;
        }
        m_ready.append(std::move(message));
    }
    if (m_refusal.isEmpty()) {
        m_input.remove(0, at);
        m_inputAt += at;
        // Every message that began with the read that brought it has come, and none took it.
        if (!m_arrived.isEmpty() && m_arrived.first().to <= m_inputAt)
            refuse(QStringLiteral("どのメッセージのものでもない記述子が来ました"));
    }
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
    if (*alive && m_fd < 0 && m_ready.isEmpty() && !m_endSignalled) {
        m_endSignalled = true;
        if (m_refusal.isEmpty())
            emit closed();
        else
            emit refused(m_refusal);
    }
}

void HostChannel::refuse(const QString& why)
{
    if (!m_refusal.isEmpty())
        return;
    m_refusal = why;
    m_input.clear();
    close();
}

void HostChannel::shut()
{
    *m_alive = false;
    m_alive = std::make_shared<bool>(false);
    m_endSignalled = true;
    for (const Message& message : std::as_const(m_ready)) {
        if (message.fd >= 0)
            ::close(message.fd);
    }
    m_ready.clear();
    m_input.clear();
    close();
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
    for (const Arrived& arrived : std::as_const(m_arrived))
        ::close(arrived.fd);
    m_arrived.clear();
    for (const Outgoing& out : std::as_const(m_output)) {
        if (out.fd >= 0)
            ::close(out.fd);
    }
    m_output.clear();
    m_unsent = 0;
    // After the messages that came before the end.
    QMetaObject::invokeMethod(this, &HostChannel::dispatch, Qt::QueuedConnection);
}
