#include "app/DisplayProbe.h"

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QStringList>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A display that takes longer than its bound to accept a connection is of no use to a desktop program.
bool connectsInTime(int fd, const sockaddr* address, socklen_t length, int connectMs)
{
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        return false;
    if (::connect(fd, address, length) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, connectMs) != 1)
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool unixSocketAnswers(const QByteArray& path, bool abstract, int connectMs)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t start = abstract ? 1 : 0; // an abstract name starts with a zero byte
    if (path.isEmpty() || start + std::size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + start, path.constData(), std::size_t(path.size()));
    const auto length =
        socklen_t(offsetof(sockaddr_un, sun_path) + start + std::size_t(path.size()) + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answered = connectsInTime(fd, reinterpret_cast<const sockaddr*>(&address), length, connectMs);
    ::close(fd);
    return answered;
}

bool tcpAnswers(const QByteArray& host, int port, int connectMs)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
        return false;
    bool answered = false;
    for (const addrinfo* candidate = found; candidate != nullptr && !answered; candidate = candidate->ai_next) {
        const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
        if (fd < 0)
            continue;
        answered = connectsInTime(fd, candidate->ai_addr, candidate->ai_addrlen, connectMs);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return answered;
}

// DISPLAY is [host]:number[.screen]; without a host (or with "unix") the server listens on a local socket,
// with one (ssh's forwarding gives localhost:10.0) on TCP port 6000 + number.
bool xServerAnswers(const QByteArray& display, int connectMs)
{
    const qsizetype colon = display.lastIndexOf(':');
    if (colon < 0)
        return false;
    QByteArray host = display.left(colon);
    QByteArray number = display.mid(colon + 1);
    if (const qsizetype dot = number.indexOf('.'); dot >= 0)
        number.truncate(dot);
    bool isNumber = false;
    const int displayNumber = number.toInt(&isNumber);
    if (!isNumber || displayNumber < 0)
        return false;
    if (host.startsWith('/'))
        return unixSocketAnswers(host, false, connectMs); // a socket named by its path
    if (host.isEmpty() || host == "unix") {
        const QByteArray path = QByteArray("/tmp/.X11-unix/X").append(number);
        return unixSocketAnswers(path, true, connectMs) || unixSocketAnswers(path, false, connectMs);
    }
    if (host.startsWith("tcp/"))
        host.remove(0, 4);
    return tcpAnswers(host, 6000 + displayNumber, connectMs);
}

bool waylandAnswers(const QByteArray& name, int connectMs)
{
    if (name.startsWith('/'))
        return unixSocketAnswers(name, false, connectMs);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && unixSocketAnswers(QByteArray(runtime).append('/').append(name), false, connectMs);
}

// Qt's Wayland platform is a package of its own (qt6-wayland, recommended, not required): without it, Qt
// falls back to X, and where no X server answers it aborts, compositor or not.
bool waylandPlatformInstalled()
{
    QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms")};
    folders += qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& plugins : qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders += plugins + QStringLiteral("/platforms");
    for (const QString& folder : folders) {
        if (!QDir(folder).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty())
            return true;
    }
    return false;
}

} // namespace

bool displayReachable(int connectMs)
{
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    if (!wayland.isEmpty() && waylandAnswers(wayland, connectMs) && waylandPlatformInstalled())
        return true;
    const QByteArray x = qgetenv("DISPLAY");
    return !x.isEmpty() && xServerAnswers(x, connectMs);
}
