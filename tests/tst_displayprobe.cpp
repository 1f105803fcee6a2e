#include "app/DisplayProbe.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A display server that listens and never accepts: its queue of one fills with the connections the test
// makes first, and later connections are left waiting (TCP drops their SYN; a local socket refuses them).
class StuckServer
{
public:
    ~StuckServer()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }

    // X on TCP: port 6000 + n of 127.0.0.1, n the first number whose port is free. Returns the DISPLAY.
    QByteArray listenTcp(bool fill)
    {
        for (int number = 50; number < 400; ++number) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(6000 + number));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 0) != 0) {
                ::close(fd);
                continue;
            }
            m_fds.append(fd);
            if (fill)
                fillQueue(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_INET);
            return "127.0.0.1:" + QByteArray::number(number);
        }
        return {};
    }

    // X on a socket named by its path.
    QByteArray listenLocal(const QString& path, bool fill)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_fds.append(fd);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 0) != 0)
            return {};
        if (fill)
            fillQueue(reinterpret_cast<const sockaddr*>(&address), sizeof address, AF_UNIX);
        return name + ":0";
    }

private:
    void fillQueue(const sockaddr* address, socklen_t length, int family)
    {
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, address, length);
            m_fds.append(fd);
        }
    }

    QList<int> m_fds;
};

} // namespace

// The display probe that main() asks before Qt is made: a server that cannot take the connection holds the
// start no longer than the probe's bound.
class TestDisplayProbe : public QObject
{
    Q_OBJECT

private slots:
    void serverThatDoesNotAccept_data();
    void serverThatDoesNotAccept();
};

void TestDisplayProbe::serverThatDoesNotAccept_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("full");
    QTest::addColumn<bool>("reachable");
    QTest::newRow("X on TCP, its queue full") << true << true << false;
    QTest::newRow("X on TCP, room in its queue") << true << false << true;
    QTest::newRow("X on a local socket, its queue full") << false << true << false;
    QTest::newRow("X on a local socket, room in its queue") << false << false << true;
}

void TestDisplayProbe::serverThatDoesNotAccept()
{
    QFETCH(bool, tcp);
    QFETCH(bool, full);
    QFETCH(bool, reachable);
    QTemporaryDir folder;
    StuckServer server;
    const QByteArray display =
        tcp ? server.listenTcp(full) : server.listenLocal(folder.filePath(QStringLiteral("X0")), full);
    QVERIFY(!display.isEmpty());
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    const QByteArray savedWayland = qgetenv("WAYLAND_DISPLAY");
    qputenv("DISPLAY", display);
    qunsetenv("WAYLAND_DISPLAY");
    // On a thread of its own, so that a probe without its bound fails the row instead of holding the test.
    constexpr int boundMs = 300;
    QElapsedTimer timer;
    timer.start();
    auto probe = std::make_shared<std::packaged_task<bool()>>([] { return displayReachable(boundMs); });
    std::future<bool> found = probe->get_future();
    std::thread([probe] { (*probe)(); }).detach();
    const bool ended = found.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const qint64 elapsed = timer.elapsed();
    qputenv("DISPLAY", savedDisplay);
    if (!savedWayland.isEmpty())
        qputenv("WAYLAND_DISPLAY", savedWayland);
    QVERIFY2(ended, "the probe waited past its bound");
    QCOMPARE(found.get(), reachable);
    QVERIFY2(elapsed < boundMs + 1000, qPrintable(QString::number(elapsed)));
}

QTEST_APPLESS_MAIN(TestDisplayProbe)
#include "tst_displayprobe.moc"
