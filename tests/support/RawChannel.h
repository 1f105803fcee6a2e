#pragma once

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// The page host's channel written by hand, with blocking calls: a header, a payload and descriptors of the
// writer's choosing, lies included. For the tests and the stand-in host.
namespace RawChannel {

// A message as the stream holds it. flag: what the header says of a descriptor; length: what it says of the
// payload (-1: the truth).
inline QByteArray frame(quint32 kind, const QByteArray& payload, int flag = 0, qint64 length = -1)
{
    QByteArray bytes(9, '\0');
    qToLittleEndian(quint32(length >= 0 ? length : payload.size()), bytes.data());
    qToLittleEndian(kind, bytes.data() + 4);
    bytes[8] = char(flag);
    return bytes + payload;
}

// Sent with its descriptors on the first byte (flag -1: the header tells the truth of them). False once the
// other end is gone. With whileFull, the socket is not waited on: it is called while the socket has no room.
inline bool send(int socket, quint32 kind, const QByteArray& payload, const QList<int>& fds = {}, int flag = -1,
                 qint64 length = -1, const std::function<void()>& whileFull = {})
{
    QByteArray bytes = frame(kind, payload, flag >= 0 ? flag : (fds.isEmpty() ? 0 : 1), length);
    qsizetype at = 0;
    while (at < bytes.size()) {
        iovec part{bytes.data() + at, size_t(bytes.size() - at)};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        if (at == 0 && !fds.isEmpty()) {
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(rights), fds.constData(), sizeof(int) * fds.size());
        }
        const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | (whileFull ? MSG_DONTWAIT : 0));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN && whileFull) {
            whileFull();
            continue;
        }
        if (sent <= 0)
            return false;
        at += sent;
    }
    return true;
}

// A memfd of bytes; sealed as the page host seals its frames, against shrinking and growing, when sealed.
inline int memfd(qint64 bytes, bool sealed = true)
{
    const int fd = ::memfd_create("raw-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0)
        return -1;
    if (sealed)
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    return fd;
}

} // namespace RawChannel
