// A stand-in for the page host: it speaks the channel's framing on descriptor 3 with plain blocking calls,
// records what it receives, and answers as its plan says, lies included. The plan is in SCRIPTED_HOST_PLAN,
// the record goes to SCRIPTED_HOST_LOG (one line per event, appended). Without a plan, it sends the messages a
// test wrote to TOLVANE_TEST_MESSAGES (a QDataStream list of kind and payload) once asked for a page, then
// completes it with the title 代役.

#include "browser/channel/HostChannel.h"
#include "browser/channel/HostSchema.h"
#include "support/RawChannel.h"

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QList>
#include <QPair>
#include <QRect>
#include <QSize>
#include <QString>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Nothing here opens it: whoever starts the program must leave the channel open at this number.
constexpr int kChannel = 3;
QByteArray g_plan;
FILE* g_log = nullptr;

void note(const QByteArray& line)
{
    if (g_log != nullptr) {
        // The process id tells the runs apart when several append to one log. The flush after each
        // line keeps what was noted even if the process is killed next.
        std::fprintf(g_log, "%d %s\n", int(::getpid()), line.constData());
        std::fflush(g_log);
    }
}

// The plans that lie about the framing itself pass flag or length; all other calls leave both at
// -1.
bool sendRaw(quint32 kind, const QByteArray& payload, const QList<int>& fds = {}, int flag = -1, qint64 length = -1)
{
    return RawChannel::send(kChannel, kind, payload, fds, flag, length);
}

// One read may return only part of what was asked, so it goes on until size bytes are in. An end
// of the channel or an error gives false, even after some bytes arrived. A size of 0, as for an
// empty payload, succeeds without reading.
bool readExactly(char* into, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(kChannel, into + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

struct Message
{
    quint32 kind = 0;
    QByteArray payload;
};

bool receive(Message* message)
{
    char head[9];
    if (!readExactly(head, sizeof(head)))
        return false;
    // The length counts the payload alone: bytes 05 00 00 00 mean that five more follow the nine
    // of the head. The ninth byte is read to keep the stream in step, but not used.
    const quint32 length = qFromLittleEndian<quint32>(head);
    message->kind = qFromLittleEndian<quint32>(head + 4);
    message->payload.resize(length);
    return readExactly(message->payload.data(), length);
}

int memfd(qint64 bytes, bool sealed)
{
    return RawChannel::memfd(bytes, sealed);
}

// A whole frame of size, in a new sealed buffer painted in one colour.
void sendFrame(const QSize& size, quint32 colour)
{
    // Widened before the multiplication, so that a large size does not overflow int. A 200 x 100
    // frame takes 80000 bytes, and the loop below paints its 20000 pixels.
    const qint64 bytes = qint64(size.width()) * size.height() * 4;
    const int fd = memfd(bytes, true);
    // The mapping must be shared: with a private one the colour would stay in this process and not
    // reach the buffer the descriptor names.
    void* memory = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    auto* pixels = static_cast<quint32*>(memory);
    for (qint64 i = 0; i < bytes / 4; ++i)
        pixels[i] = colour;
    ::munmap(memory, size_t(bytes));
    sendRaw(HostSchema::Frame, HostChannel::pack(size, qreal(1), QList<QRect>{QRect(QPoint(0, 0), size)}), {fd});
    ::close(fd);
}

// The serial is that of the Navigate being answered, in every plan but "completed for a navigation
// never sent", which adds 5.
void complete(quint64 serial, const QString& title, const QString& url, bool timedOut = false)
{
    sendRaw(HostSchema::Completed, HostChannel::pack(serial, title, url, timedOut, QString()));
}

// The lie of the plan, told once the window has asked for a page.
void lie(quint64 serial, const QString& url, const QSize& view)
{
    // A plan with no branch below sends nothing here. So it is with "version" and "message before
    // ready", whose lies main has told before the first Navigate.
    const QByteArray& plan = g_plan;
    if (plan == "small memfd") {
        // 4096 bytes, where the frame announced needs 200 x 200 x 4 = 160000.
        const int fd = memfd(4096, true);
        sendRaw(HostSchema::Frame, HostChannel::pack(QSize(200, 200), qreal(1), QList<QRect>{QRect(0, 0, 200, 200)}),
                {fd});
    } else if (plan == "unsealed memfd") {
        // Taken, the buffer is cut to nothing and the next frame read from it.
        const int fd = memfd(qint64(view.width()) * view.height() * 4, false);
        const QList<QRect> whole{QRect(QPoint(0, 0), view)};
        sendRaw(HostSchema::Frame, HostChannel::pack(view, qreal(1), whole), {fd});
        ::usleep(100000);
        // The pause above gives the receiver time to map the buffer. The cut needs it unsealed,
        // since a seal against shrinking makes ftruncate fail. The second frame brings no
        // descriptor, so it refers to this same buffer.
        if (::ftruncate(fd, 0) != 0)
            note("ftruncate failed");
        sendRaw(HostSchema::Frame, HostChannel::pack(view, qreal(1), whole));
    } else if (plan == "huge frame") {
        // The buffer really has the 1,600,000,000 bytes the frame claims, so only the dimensions
        // are out of line.
        const int fd = memfd(qint64(20000) * 20000 * 4, true);
        sendRaw(HostSchema::Frame,
                HostChannel::pack(QSize(20000, 20000), qreal(1), QList<QRect>{QRect(0, 0, 20000, 20000)}), {fd});
    } else if (plan == "frame larger than the view") {
        // Both sides grow, so a view of 800 x 600 gets a frame of 3200 x 2400, sixteen times the
        // pixels, in a buffer that matches it.
        const QSize size = view * 4;
        const int fd = memfd(qint64(size.width()) * size.height() * 4, true);
        sendRaw(HostSchema::Frame, HostChannel::pack(size, qreal(1), QList<QRect>{QRect(QPoint(0, 0), size)}), {fd});
    } else if (plan == "frame without its buffer") {
        sendRaw(HostSchema::Frame, HostChannel::pack(view, qreal(1), QList<QRect>{QRect(QPoint(0, 0), view)}));
    } else if (plan == "change outside the frame") {
        const int fd = memfd(qint64(view.width()) * view.height() * 4, true);
        // The rectangle keeps the view's full width but starts at column 10: in a view 800 wide it
        // reaches column 809, where the frame ends at 799.
        sendRaw(HostSchema::Frame, HostChannel::pack(view, qreal(1), QList<QRect>{QRect(QPoint(10, 0), view)}), {fd});
    } else if (plan == "frame at another scale") {
        const int fd = memfd(qint64(view.width()) * view.height() * 4, true);
        sendRaw(HostSchema::Frame, HostChannel::pack(view, qreal(2), QList<QRect>{QRect(QPoint(0, 0), view)}), {fd});
    } else if (plan == "scale not a number") {
        // Every ordered comparison with NaN is false, so a check that only refuses scales too
        // small or too large would let it pass.
        sendRaw(HostSchema::Frame, HostChannel::pack(view, std::numeric_limits<qreal>::quiet_NaN(), QList<QRect>{}));
    } else if (plan == "descriptor on a kind that carries none") {
        sendRaw(HostSchema::TitleChanged, HostChannel::pack(QStringLiteral("t")), {memfd(16, true)});
    } else if (plan == "descriptors without their flag") {
        for (int i = 0; i < 3000; ++i) {
            const int fd = memfd(16, true);
            // The flag of 0 denies the descriptor that comes along. This side closes its own each
            // round and does not run out; a receiver that kept them all would. A failed send ends
            // the loop, as no later one would arrive.
            const bool sent = sendRaw(HostSchema::TitleChanged, HostChannel::pack(QStringLiteral("t")), {fd}, 0);
            ::close(fd);
            if (!sent)
                break;
        }
    } else if (plan == "two descriptors on one message") {
        const int fd = memfd(qint64(view.width()) * view.height() * 4, true);
        // Both descriptors name one buffer of the right size, so their number is all that is
        // wrong.
        sendRaw(HostSchema::Frame, HostChannel::pack(view, qreal(1), QList<QRect>{QRect(QPoint(0, 0), view)}),
                {fd, ::dup(fd)});
    } else if (plan == "flag without a descriptor") {
        sendRaw(HostSchema::Frame, HostChannel::pack(view, qreal(1), QList<QRect>{QRect(QPoint(0, 0), view)}), {}, 1);
    } else if (plan == "menu of 200000 entries") {
        sendRaw(HostSchema::Menu,
                HostChannel::pack(QPoint(5, 5), QStringList(200000, QStringLiteral("x")), QList<bool>(200000, true)));
    } else if (plan == "menu lists of different lengths") {
        // Three texts against two flags: code that walks both lists by one index runs past the
        // second at index 2.
        sendRaw(HostSchema::Menu, HostChannel::pack(QPoint(5, 5), QStringList(3, QStringLiteral("x")), QList<bool>(2)));
    } else if (plan == "title too long") {
        // One past the limit, the smallest excess there is, so a check off by one shows too. The
        // next three plans do the same with their own limits.
        sendRaw(HostSchema::TitleChanged, HostChannel::pack(QString(HostSchema::kLongestTitle + 1, QLatin1Char('t'))));
    } else if (plan == "tooltip too long") {
        sendRaw(HostSchema::ToolTip, HostChannel::pack(QString(HostSchema::kLongestToolTip + 1, QLatin1Char('t'))));
    } else if (plan == "clipboard too long") {
        sendRaw(HostSchema::Clipboard, HostChannel::pack(QString(HostSchema::kLongestClipboard + 1, QLatin1Char('c'))));
    } else if (plan == "cookie too long") {
        sendRaw(HostSchema::CookieAdded, HostChannel::pack(QByteArray(HostSchema::kLongestCookie + 1, 'k')));
    } else if (plan == "popup larger than the page") {
        const QSize size(10001, 10001);
        const int fd = memfd(qint64(size.width()) * size.height() * 4, true);
        sendRaw(HostSchema::PopupFrame,
                HostChannel::pack(quint32(1), QPoint(-5000, -5000), size, qreal(1),
                                  QList<QRect>{QRect(QPoint(0, 0), size)}),
                {fd});
    } else if (plan == "completed three times") {
        // The first is a proper answer; the other two repeat the serial of a page already
        // completed.
        for (int i = 0; i < 3; ++i)
            complete(serial, QStringLiteral("確認OK"), url);
    } else if (plan == "completed for a navigation never sent") {
        complete(serial + 5, QStringLiteral("確認OK"), url);
    } else if (plan == "cursor shape out of range") {
        sendRaw(HostSchema::CursorShape, HostChannel::pack(qint32(9999)));
    } else if (plan == "payload not read whole") {
        // The text decodes as usual and three bytes are left over, which shows only if the
        // receiver checks that the payload was used up.
        sendRaw(HostSchema::TitleChanged, HostChannel::pack(QStringLiteral("t")) + QByteArray(3, 'x'));
    } else if (plan == "unknown kind") {
        sendRaw(9999, QByteArray(8, 'x'));
    } else if (plan == "length past any bound") {
        // A gigabyte promised; a megabyte sent, the rest never comes.
        sendRaw(HostSchema::TitleChanged, QByteArray(qsizetype(1) << 20, 'x'), {}, 0, qint64(1) << 30);
    } else if (plan == "random bytes") {
        QByteArray noise(4096, '\0');
        // Computed, not drawn at random, so that a failure repeats: the bytes are the same on
        // every run, beginning 0x00, 0xbb.
        for (qsizetype i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 2654435761u) >> 13);
        // Written past sendRaw, with no head of its own: the receiver takes the first nine bytes
        // of the noise for one.
        if (::write(kChannel, noise.constData(), size_t(noise.size())) < 0)
            note("write failed");
    } else if (plan == "second ready") {
        sendRaw(HostSchema::Ready, HostChannel::pack(HostSchema::kProtocolVersion));
    }
}

} // namespace

// Ready goes out before anything is read; then messages are handled one at a time until Quit or
// the end of the channel. Both exit with 0, and the last log line, "quit" or "end", tells which it
// was.
int main()
{
    g_plan = qgetenv("SCRIPTED_HOST_PLAN");
    const QByteArray log = qgetenv("SCRIPTED_HOST_LOG");
    if (!log.isEmpty())
        g_log = std::fopen(log.constData(), "a");
    note("start " + g_plan);
    if (g_plan == "helper") {
        // A child that looks like one of the engine's helpers; never reaped, it stays a zombie once killed. Ready
        // waits until it is one (its exec closes the pipe), as the engine's helpers are up before its first page.
        int started[2];
        if (::pipe2(started, O_CLOEXEC) != 0)
            return 1;
        if (::fork() == 0) {
            ::execl("/bin/sleep", "QtWebEngineProcess", "1000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(started[1]);
        char byte;
        // Gives 0 once no write end is left open, so the parent's own had to be closed first. If
        // the exec fails, _exit closes the child's end too, and the start goes on.
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(started[0]);
    }
    if (g_plan == "message before ready")
        sendRaw(HostSchema::CursorShape, HostChannel::pack(qint32(Qt::ArrowCursor)));
    sendRaw(HostSchema::Ready, HostChannel::pack(HostSchema::kProtocolVersion + (g_plan == "version" ? 1 : 0)));
    // Empty until the first Resize, and a page asked for before that is completed without a frame.
    // Each later Resize replaces it.
    QSize view;
    Message message;
    while (receive(&message)) {
        note("got " + HostSchema::nameOf(message.kind).toUtf8());
        switch (message.kind) {
        case HostSchema::Resize:
            HostChannel::unpack(message.payload, view);
            break;
        case HostSchema::Navigate: {
            quint64 serial = 0;
            QString url;
            HostChannel::unpack(message.payload, serial, url);
            note("navigate " + QByteArray::number(serial) + ' ' + url.toUtf8());
            // Unlike "deaf", it goes on reading, so later messages are still logged and Quit still
            // ends it.
            if (g_plan == "silent")
                break;
            if (g_plan == "deaf") {
                // It reads nothing from now on, and lives on.
                for (;;)
                    ::pause();
            }
            if (g_plan.isEmpty()) {
                QList<QPair<quint32, QByteArray>> script;
                QFile file(qEnvironmentVariable("TOLVANE_TEST_MESSAGES"));
                if (file.open(QIODevice::ReadOnly)) {
                    QDataStream in(&file);
                    // Must be the version the test wrote the list with, or the two sides may lay
                    // out the types differently.
                    in.setVersion(QDataStream::Qt_6_4);
                    in >> script;
                }
                // If the file could not be opened the list is empty, and the page is completed at
                // once.
                for (const auto& [kind, payload] : std::as_const(script))
                    sendRaw(kind, payload);
                complete(serial, QStringLiteral("代役"), url);
                break;
            }
            if (g_plan == "honest" || g_plan == "helper" || g_plan == "times out") {
                if (!view.isEmpty())
                    sendFrame(view, 0xff3366cc);
                // The frame goes first, so the picture is on its way before the page counts as
                // done. "times out" differs from "honest" only in the flag.
                complete(serial, QStringLiteral("確認OK"), url, g_plan == "times out");
                break;
            }
            lie(serial, url, view);
            break;
        }
        case HostSchema::Quit:
            note("quit");
            return 0;
        // Other kinds get no answer, but they were read whole and logged above, so the next head
        // is read from the right place.
        default:
            break;
        }
    }
    note("end");
    return 0;
}
