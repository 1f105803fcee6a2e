/*
 * Tests the channel between window and page host over real Unix socket pairs, with one end a
 * HostChannel and the other written by hand or by a second channel. WindowEnd holds the receiving
 * side: it copies each message, notes a refusal or a close, and can pass the message on to a
 * handler of the test's own. Both ends live in one thread and messages are handled when the event
 * loop turns, so the tests send first and then wait. The later tests leave the socket out: they
 * check input events encoded by HostInput against HostSchema, and pass pictures from FrameSurface
 * to SharedFrame in shared memory.
 */
#include "browser/SharedFrame.h"
#include "browser/channel/HostChannel.h"
#include "browser/channel/HostInput.h"
#include "browser/channel/HostSchema.h"
#include "browser/host/FrameSurface.h"
#include "support/RawChannel.h"

#include <QDir>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// Good for comparing before with after, not as an absolute number: listing the folder opens a
// descriptor of its own.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// A descriptor gets another number when it crosses a socket, but the file behind it keeps its
// inode, so this tells whether the right one arrived. 0 means there was none to look at.
ino_t inodeOf(int fd)
{
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

struct Received
{
    quint32 kind = 0;
    QByteArray payload;
    ino_t inode = 0; // of the descriptor that came with it
};

// The window's end of a socket pair as a channel, and the host's end written by hand.
struct WindowEnd
{
    WindowEnd()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            qFatal("socketpair");
        raw = ends[1];
        channel = new HostChannel(ends[0], HostSchema::From::Host, [this](HostChannel::Message& message) {
            // Copied before onMessage runs, because that handler may delete the channel or turn a
            // nested loop that appends more messages. Nothing of the channel is touched after it
            // returns.
            received.append({message.kind, message.payload, message.fd >= 0 ? inodeOf(message.fd) : 0});
            if (onMessage)
                onMessage(message);
        });
        // The channel is also the context object, so these connections end with it.
        QObject::connect(channel, &HostChannel::refused, channel, [this](const QString& why) { refusal = why; });
        QObject::connect(channel, &HostChannel::closed, channel, [this] { closed = true; });
    }
    ~WindowEnd()
    {
        // The channel may already have been deleted by a handler; the QPointer is null then and
        // the delete does nothing.
        delete channel;
        if (raw >= 0)
            ::close(raw);
    }
    bool ended() const { return closed || !refusal.isEmpty(); }
    // As the host would write it, the window's loop running while the socket is full.
    bool send(quint32 kind, const QByteArray& payload, const QList<int>& fds = {}, int flag = -1, qint64 length = -1)
    {
        // The reader lives in this same thread, so a payload larger than the socket's buffer can
        // go out only if the event loop turns while the writer waits. Tests that lie pass a flag
        // or length of their own, to write a header that does not match what follows it.
        return RawChannel::send(raw, kind, payload, fds, flag, length, [] { QCoreApplication::processEvents(); });
    }
    QStringList titles() const
    {
        QStringList found;
        for (const Received& message : received) {
            QString title;
            // Other kinds are skipped, and so is a title that does not unpack.
            if (message.kind == HostSchema::TitleChanged && HostChannel::unpack(message.payload, title))
                found.append(title);
        }
        return found;
    }

    int raw = -1;
    // A QPointer, so that a test can see that its handler deleted the channel.
    QPointer<HostChannel> channel;
    QList<Received> received;
    std::function<void(HostChannel::Message&)> onMessage;
    QString refusal;
    bool closed = false;
};

QByteArray title(const QString& text)
{
    return HostChannel::pack(text);
}

// A payload of exactly the largest size its kind allows: a Completed with every text at its bound.
QByteArray largestCompleted()
{
    return HostChannel::pack(quint64(1), QString(HostSchema::kLongestTitle, QLatin1Char('t')),
                             QString(HostSchema::kLongestAddress, QLatin1Char('u')), true,
                             QString(HostSchema::kLongestShortText, QLatin1Char('f')));
}

} // namespace

// The channel between the window and the page host on its own: its framing, its descriptors, the rules it
// checks every message against, and the frames that cross it in shared memory.
class TestHostChannel : public QObject
{
    Q_OBJECT

private slots:
    void messagesArriveWholeAndInOrder_data();
    void messagesArriveWholeAndInOrder();
    void liesEndTheChannel_data();
    void liesEndTheChannel();
    void hostRefusesWhatTheWindowNeverSends_data();
    void hostRefusesWhatTheWindowNeverSends();
    void descriptorsComeWithTheirMessages();
    void handlerMayDeleteTheChannel();
    void handlerMayRunANestedLoop();
    void peerThatReadsNothingIsHung();
    void inputEventsCrossWhole_data();
    void inputEventsCrossWhole();
    void preeditMarksCrossWithinThePreedit_data();
    void preeditMarksCrossWithinThePreedit();
    void framesCarryWhatChanged_data();
    void framesCarryWhatChanged();
    void noFrameLargerThanTheWindowTakes();
    void frameBuffersAreCheckedBeforeTheyAreRead_data();
    void frameBuffersAreCheckedBeforeTheyAreRead();
};

void TestHostChannel::messagesArriveWholeAndInOrder_data()
{
    QTest::addColumn<int>("chunk"); // bytes written at a time, the event loop turned between (0: all at once)
    QTest::addColumn<bool>("largest");
    QTest::newRow("all in one write") << 0 << false;
    // Every boundary is hit: each header and each payload arrives in as many pieces as it has
    // bytes.
    QTest::newRow("a byte at a time") << 1 << false;
    QTest::newRow("split inside the header") << 5 << false;
    QTest::newRow("the largest payload, in pieces") << 65536 * 3 + 7 << true;
}

void TestHostChannel::messagesArriveWholeAndInOrder()
{
    QFETCH(int, chunk);
    QFETCH(bool, largest);
    WindowEnd end;
    // LoginClosed has an empty payload, so a header with nothing behind it is part of the stream.
    QList<QPair<quint32, QByteArray>> sent{{HostSchema::Ready, HostChannel::pack(HostSchema::kProtocolVersion)},
                                           {HostSchema::TitleChanged, title(QStringLiteral("一"))},
                                           {HostSchema::LoginClosed, {}},
                                           {HostSchema::TitleChanged, title(QStringLiteral("二"))}};
    if (largest) {
        // Put in the middle, so that the reader has to find the next header again right after the
        // largest payload.
        sent.insert(2, {HostSchema::Completed, largestCompleted()});
        // Guards the test itself: if a bound in the schema changes and the payload is no longer
        // the largest, this fails instead of quietly testing something smaller.
        QCOMPARE(qint64(sent.at(2).second.size()),
                 HostSchema::largestPayload(*HostSchema::ruleFor(HostSchema::Completed)));
    }
    // Joined into one stream first, so the cuts fall where the step puts them and not between
    // messages.
    QByteArray stream;
    for (const auto& [kind, payload] : sent)
        stream += RawChannel::frame(kind, payload);
    const qsizetype step = chunk == 0 ? stream.size() : chunk;
    // The position moves by what the socket really took, which may be less than the step. With the
    // socket full, send() returns -1 and the same piece is tried again.
    for (qsizetype at = 0; at < stream.size();) {
        // The socket takes what it has room for; the channel reads the rest as it goes.
        const ssize_t written =
            ::send(end.raw, stream.constData() + at, size_t(std::min(step, stream.size() - at)), MSG_DONTWAIT);
        if (written > 0)
            at += written;
        // Without this the reader would never empty the socket and the loop would not end; it also
        // makes small pieces arrive apart.
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE_WITH_TIMEOUT(end.received.size(), sent.size(), 5000);
    for (qsizetype i = 0; i < sent.size(); ++i) {
        QCOMPARE(end.received.at(i).kind, sent.at(i).first);
        QCOMPARE(end.received.at(i).payload, sent.at(i).second);
    }
    QVERIFY2(end.refusal.isEmpty(), qPrintable(end.refusal));
}

void TestHostChannel::liesEndTheChannel_data()
{
    QTest::addColumn<QString>("lie");
    QTest::addColumn<QString>("reason"); // part of what the refusal says
    QTest::newRow("one byte past the largest payload") << "past the largest"
                                                       << "長すぎます";
    QTest::newRow("a length past any bound, the rest never sent") << "promised gigabyte"
                                                                  << "長すぎます";
    QTest::newRow("a kind nobody sends") << "unknown kind"
                                         << "来ない種類";
    QTest::newRow("a kind only the window sends") << "window's kind"
                                                  << "来ない種類";
    QTest::newRow("a descriptor on a kind that carries none") << "descriptor on title"
                                                              << "記述子を運ばない";
    QTest::newRow("a descriptor without its flag") << "descriptor without flag"
                                                   << "どのメッセージのものでもない";
    QTest::newRow("a flag without its descriptor") << "flag without descriptor"
                                                   << "記述子が付いていません";
    QTest::newRow("two descriptors on one message") << "two descriptors"
                                                    << "二つ以上";
    QTest::newRow("a payload with bytes to spare") << "bytes to spare"
                                                   << "余っています";
    QTest::newRow("a payload cut short") << "cut short"
                                         << "途中で切れて";
    // 1500 characters are past the text's own bound while the payload as a whole is not too long
    // for its kind, so the reason names the text's count.
    QTest::newRow("a text past its bound") << "long title"
                                           << "1500 文字あります (上限 1024)";
    // The list claims 200000 entries and holds none. The reason must be the count, so the count is
    // checked before any entry is read.
    QTest::newRow("a list that claims 200000 entries") << "long menu"
                                                       << "200000 個あります (上限 64)";
    QTest::newRow("a cursor shape out of range") << "cursor 9999"
                                                 << "9999";
    QTest::newRow("a scale that is not a number") << "scale NaN"
                                                  << "倍率";
    QTest::newRow("a boolean that is neither") << "boolean 7"
                                               << "真偽値";
}

// Each row sends a good title, one lie and another good title. The first must be handled, the lie
// refused for the expected reason, and the last must not arrive.
void TestHostChannel::liesEndTheChannel()
{
    QFETCH(QString, lie);
    QFETCH(QString, reason);
    // Counted before the channel exists and again after its scope has closed, so a descriptor that
    // came with a refused message and was kept open would show.
    const int descriptors = openDescriptors();
    {
        WindowEnd end;
        // A message before the lie is handled; nothing after it is.
        QVERIFY(end.send(HostSchema::TitleChanged, title(QStringLiteral("前"))));
        const int fd = RawChannel::memfd(4096);
        // A valid frame, so that in the descriptor rows the descriptor is the one thing wrong.
        const QByteArray frame = HostChannel::pack(QSize(8, 8), qreal(1), QList<QRect>{QRect(0, 0, 8, 8)});
        // The results of the lying sends are not checked: the channel may end while the rest is
        // still being written.
        if (lie == QLatin1String("past the largest")) {
            end.send(HostSchema::Completed, largestCompleted() + 'x');
        } else if (lie == QLatin1String("promised gigabyte")) {
            // The header promises 1 GiB and 1 MiB follows, so a reader that waited for the whole
            // payload would run into the timeout below.
            end.send(HostSchema::TitleChanged, QByteArray(1 << 20, 'x'), {}, 0, qint64(1) << 30);
        } else if (lie == QLatin1String("unknown kind")) {
            end.send(9999, QByteArray(8, 'x'));
        } else if (lie == QLatin1String("window's kind")) {
            end.send(HostSchema::Navigate, HostChannel::pack(quint64(1), QStringLiteral("a")));
        } else if (lie == QLatin1String("descriptor on title")) {
            end.send(HostSchema::TitleChanged, title(QStringLiteral("t")), {fd});
        } else if (lie == QLatin1String("descriptor without flag")) {
            end.send(HostSchema::TitleChanged, title(QStringLiteral("t")), {fd}, 0);
        } else if (lie == QLatin1String("flag without descriptor")) {
            end.send(HostSchema::Frame, frame, {}, 1);
        } else if (lie == QLatin1String("two descriptors")) {
            // The same descriptor twice still makes two new ones in the receiver, and both have to
            // be closed.
            end.send(HostSchema::Frame, frame, {fd, fd});
        } else if (lie == QLatin1String("bytes to spare")) {
            end.send(HostSchema::TitleChanged, title(QStringLiteral("t")) + "xyz");
        } else if (lie == QLatin1String("cut short")) {
            end.send(HostSchema::TitleChanged, title(QStringLiteral("title")).left(6));
        } else if (lie == QLatin1String("long title")) {
            end.send(HostSchema::LoginAsked, HostChannel::pack(QString(1500, QLatin1Char('h')), QString()));
        } else if (lie == QLatin1String("long menu")) {
            end.send(HostSchema::Menu, HostChannel::pack(QPoint(1, 1), quint32(200000)));
        } else if (lie == QLatin1String("cursor 9999")) {
            end.send(HostSchema::CursorShape, HostChannel::pack(qint32(9999)));
        } else if (lie == QLatin1String("scale NaN")) {
            // The descriptor goes along so that the message passes that check and is refused for
            // its scale.
            end.send(HostSchema::Frame, HostChannel::pack(QSize(8, 8), qQNaN(), QList<QRect>{}), {fd});
        } else if (lie == QLatin1String("boolean 7")) {
            end.send(HostSchema::FocusLeaves, QByteArray(1, '\x07'));
        }
        ::close(fd);
        end.send(HostSchema::TitleChanged, title(QStringLiteral("後")));
        // Refused at once, without waiting for the rest of what a header promised.
        QTRY_VERIFY_WITH_TIMEOUT(end.ended(), 2000);
        QVERIFY2(end.refusal.contains(reason), qPrintable(end.refusal));
        // A refusal is not also reported as a close.
        QVERIFY(!end.closed);
        QCOMPARE(end.titles(), QStringList{QStringLiteral("前")});
        QVERIFY(!end.channel->isOpen());
    }
    // Every descriptor that came is closed.
    QCOMPARE(openDescriptors(), descriptors);
}

void TestHostChannel::hostRefusesWhatTheWindowNeverSends_data()
{
    QTest::addColumn<quint32>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a kind only the host sends") << quint32(HostSchema::Frame) << QByteArray() << "来ない種類";
    QTest::newRow("a focus reason out of range")
        << quint32(HostSchema::FocusIn) << HostChannel::pack(qint32(99)) << "値 99";
    QTest::newRow("an input event that does not cross")
        << quint32(HostSchema::Input) << HostChannel::pack(qint32(QEvent::Paint)) << "渡りません";
    // Only the text and the marks vary; the other fields hold the same plain values in every row.
    const auto preedit = [](const QString& text, const QList<HostInput::PreeditMark>& marks) {
        return HostChannel::pack(text, qint32(0), QString(), qint32(0), qint32(0), marks);
    };
    // Start 1 and length 3 end at 4, one past the three characters.
    QTest::newRow("a preedit mark past the preedit's end")
        << quint32(HostSchema::InputMethod) << preedit(QStringLiteral("にほん"), {{1, 3, 1, 0}})
        << "範囲 1+3 が 3 文字の文字列の外です";
    QTest::newRow("a preedit mark of a negative length")
        << quint32(HostSchema::InputMethod) << preedit(QStringLiteral("にほん"), {{2, -1, 1, 0}}) << "範囲 2+-1";
    // Each mark lies well within the 1000 characters, so it is the number of marks that is
    // refused.
    QTest::newRow("more preedit marks than cross")
        << quint32(HostSchema::InputMethod)
        << preedit(QString(1000, QLatin1Char('a')),
                   QList<HostInput::PreeditMark>(HostSchema::kMostPreeditMarks + 1, {0, 1, 1, 0}))
        << "項目が 257 個あります (上限 256)";
    // Qt's underline styles run from 0 to 7, so 8 is the first that does not exist.
    QTest::newRow("an underline style Qt has not")
        << quint32(HostSchema::InputMethod) << preedit(QStringLiteral("にほん"), {{0, 3, 8, 0}}) << "値 8 が範囲外です";
    QTest::newRow("an action on no node")
        << quint32(HostSchema::AccessibilityAction) << HostChannel::pack(quint32(0), qint32(0), QString(), 0.0)
        << "値 0 が範囲外です";
    // The actions count from 0, so the number of actions is itself the first value out of range.
    QTest::newRow("an action that is none of the node's kinds")
        << quint32(HostSchema::AccessibilityAction)
        << HostChannel::pack(quint32(4), qint32(HostSchema::kNodeActions), QString(), 0.0) << "値 6 が範囲外です";
    // The expected size is what a text of 65537 UTF-16 units comes to: 4 bytes for the node, 4 for
    // the action, 4 for the text's length, 131074 for the text and 8 for the number.
    QTest::newRow("an action's text past its bound")
        << quint32(HostSchema::AccessibilityAction)
        << HostChannel::pack(quint32(4), qint32(2), QString(HostSchema::kLongestInputText + 1, QLatin1Char('t')), 0.0)
        << "131094 バイトは長すぎます";
    QTest::newRow("an action's value that is not a number")
        << quint32(HostSchema::AccessibilityAction) << HostChannel::pack(quint32(4), qint32(3), QString(), qQNaN())
        << "数値 nan";
}

void TestHostChannel::hostRefusesWhatTheWindowNeverSends()
{
    // The host's end checks the window's messages against the same table.
    QFETCH(quint32, kind);
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    int ends[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    int handled = 0;
    HostChannel host(ends[0], HostSchema::From::Window, [&handled](HostChannel::Message&) { ++handled; });
    QSignalSpy refused(&host, &HostChannel::refused);
    // A good message first: with the count of 1 below it shows that the host takes what is allowed
    // and that the bad message never reached the handler.
    QVERIFY(RawChannel::send(ends[1], HostSchema::Resize, HostChannel::pack(QSize(400, 300))));
    QVERIFY(RawChannel::send(ends[1], kind, payload));
    // wait() looks for an emission that comes after it is called, so the refusal has to come from
    // the event loop.
    QVERIFY(refused.wait(2000));
    QVERIFY2(refused.first().first().toString().contains(reason), qPrintable(refused.first().first().toString()));
    QCOMPARE(handled, 1);
    ::close(ends[1]);
}

void TestHostChannel::descriptorsComeWithTheirMessages()
{
    // Written by the host's own channel, several messages to a read, the descriptors among them.
    WindowEnd window;
    int ends[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    ::close(window.raw);
    // The descriptor is closed, and its number may be given out again; without this the destructor
    // would close whatever has it by then.
    window.raw = -1;
    // The channel made by WindowEnd is replaced by one on the new pair. The new one records
    // messages but is not connected to refusal or closed.
    delete window.channel;
    window.channel = new HostChannel(ends[0], HostSchema::From::Host, [&window](HostChannel::Message& message) {
        window.received.append({message.kind, message.payload, message.fd >= 0 ? inodeOf(message.fd) : 0});
    });
    HostChannel host(ends[1], HostSchema::From::Window, [](HostChannel::Message&) {});
    const QByteArray frame = HostChannel::pack(QSize(8, 8), qreal(1), QList<QRect>{QRect(0, 0, 8, 8)});
    QList<ino_t> inodes;
    QList<quint32> kinds;
    // Twenty rounds of three titles and one message with a descriptor, 80 in all. Even rounds send
    // a Frame and odd ones a PopupFrame, and the titles expect inode 0, so a descriptor handed to
    // a neighbouring message is noticed.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 3; ++i) {
            host.send(HostSchema::TitleChanged, title(QString::number(round)));
            kinds.append(HostSchema::TitleChanged);
            inodes.append(0);
        }
        const int fd = RawChannel::memfd(256);
        host.send(round % 2 == 0 ? HostSchema::Frame : HostSchema::PopupFrame,
                  round % 2 == 0 ? frame
                                 : HostChannel::pack(quint32(1), QPoint(), QSize(8, 8), qreal(1), QList<QRect>{}),
                  fd);
        kinds.append(round % 2 == 0 ? HostSchema::Frame : HostSchema::PopupFrame);
        // Read before the close below, while the number still means this file. The test closes its
        // descriptor right after send(), so the channel must not depend on that number staying
        // open.
        inodes.append(inodeOf(fd));
        ::close(fd);
    }
    QTRY_COMPARE_WITH_TIMEOUT(window.received.size(), kinds.size(), 5000);
    for (qsizetype i = 0; i < kinds.size(); ++i) {
        QCOMPARE(window.received.at(i).kind, kinds.at(i));
        QCOMPARE(window.received.at(i).inode, inodes.at(i));
    }
}

void TestHostChannel::handlerMayDeleteTheChannel()
{
    const int descriptors = openDescriptors();
    {
        WindowEnd end;
        // The channel is deleted from inside its own callback, with more messages waiting behind
        // the first. They must be dropped without touching the deleted object.
        end.onMessage = [&end](HostChannel::Message&) { delete end.channel; };
        QVERIFY(end.send(HostSchema::TitleChanged, title(QStringLiteral("一"))));
        const int fd = RawChannel::memfd(256);
        // The descriptor of a message that is never handled must be closed too, which the count at
        // the end checks.
        QVERIFY(end.send(HostSchema::Frame, HostChannel::pack(QSize(8, 8), qreal(1), QList<QRect>{}), {fd}));
        ::close(fd);
        QVERIFY(end.send(HostSchema::TitleChanged, title(QStringLiteral("二"))));
        QTRY_VERIFY_WITH_TIMEOUT(end.channel.isNull(), 2000);
        // Leaves time for a message that should have been dropped to show itself.
        QTest::qWait(50);
        QCOMPARE(end.titles(), QStringList{QStringLiteral("一")});
    }
    QCOMPARE(openDescriptors(), descriptors);
}

void TestHostChannel::handlerMayRunANestedLoop()
{
    // The first message's handler waits in a loop of its own for the third, as the login question does; the
    // others are handled inside it, in order, and none twice.
    WindowEnd end;
    bool nested = false;
    end.onMessage = [&](HostChannel::Message& message) {
        QString text;
        HostChannel::unpack(message.payload, text);
        // Just the first message opens the loop; the messages handled inside it come through here
        // as well and return at once.
        if (text != QStringLiteral("一") || nested)
            return;
        nested = true;
        QEventLoop loop;
        // A way out when the third message never comes, so that a failure does not hang the test.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (end.received.size() >= 3)
                loop.quit();
        });
        poll.start(5);
        // Sent while the first handler is still on the stack, so it can be handled only by
        // entering the channel again. A failed check here leaves the lambda and not the test
        // function.
        QVERIFY(end.send(HostSchema::TitleChanged, title(QStringLiteral("三"))));
        loop.exec();
    };
    QVERIFY(end.send(HostSchema::TitleChanged, title(QStringLiteral("一"))));
    QVERIFY(end.send(HostSchema::TitleChanged, title(QStringLiteral("二"))));
    QTRY_COMPARE_WITH_TIMEOUT(end.titles().size(), 3, 5000);
    // A message handled twice would turn up in this time and make the list longer than three.
    QTest::qWait(50);
    QCOMPARE(end.titles(), (QStringList{QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三")}));
}

void TestHostChannel::peerThatReadsNothingIsHung()
{
    // The host's end is never read: what the window sends piles up to its bound, then the channel ends.
    int ends[2];
    QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    HostChannel window(ends[0], HostSchema::From::Host, [](HostChannel::Message&) {});
    QSignalSpy refused(&window, &HostChannel::refused);
    const QByteArray clipboard = HostChannel::pack(QString(HostSchema::kLongestClipboard, QLatin1Char('c')));
    qint64 sent = 0;
    // The second condition ends the loop when the channel does not give up; otherwise a broken
    // bound would let it run on.
    while (window.isOpen() && sent < 4 * HostSchema::kMostUnsent) {
        window.send(HostSchema::ClipboardSet, clipboard);
        sent += clipboard.size();
        // Holds after every send, the one that ends the channel included: the queue must not go
        // over its bound even for a moment that can be seen from outside.
        QVERIFY(window.unsent() <= HostSchema::kMostUnsent);
    }
    QVERIFY(!window.isOpen());
    // The channel is already closed but the signal must still be to come: wait() does not count
    // earlier emissions. So refused is emitted from the event loop and not from inside send(),
    // where the caller might not expect it.
    QVERIFY(refused.wait(2000));
    QVERIFY(refused.first().first().toString().contains(QStringLiteral("読まない")));
    // What was queued is dropped with the channel and not kept in memory.
    QCOMPARE(window.unsent(), 0);
    ::close(ends[1]);
}

void TestHostChannel::inputEventsCrossWhole_data()
{
    // A shared pointer, because test data is copied and fetched by value while the event is
    // handled through its base class.
    QTest::addColumn<std::shared_ptr<QEvent>>("event");
    // The half pixel shows that positions are not rounded on the way.
    const QPointF at(12.5, 40);
    QTest::newRow("press") << std::shared_ptr<QEvent>(
        new QMouseEvent(QEvent::MouseButtonPress, at, at, at, Qt::LeftButton, Qt::LeftButton, Qt::ShiftModifier));
    QTest::newRow("move") << std::shared_ptr<QEvent>(
        new QMouseEvent(QEvent::MouseMove, at, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier));
    QTest::newRow("wheel") << std::shared_ptr<QEvent>(
        new QWheelEvent(at, at, QPoint(0, 3), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false));
    QTest::newRow("key with text") << std::shared_ptr<QEvent>(
        new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("あ")));
    QTest::newRow("key with a text past its bound") << std::shared_ptr<QEvent>(
        new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier,
                      QString(qsizetype(HostSchema::kLongestKeyText) * 2, QLatin1Char('k'))));
}

void TestHostChannel::inputEventsCrossWhole()
{
    QFETCH(std::shared_ptr<QEvent>, event);
    // What the window writes passes the host's check, and the host makes the same event of it.
    const QByteArray payload = HostInput::encode(event.get());
    QCOMPARE(HostSchema::check(*HostSchema::ruleFor(HostSchema::Input), payload), QString());
    // Input for a popup is the popup's number followed by the same bytes, so one encoding has to
    // satisfy both rules.
    const QByteArray popup = HostChannel::pack(quint32(3)) + payload;
    QCOMPARE(HostSchema::check(*HostSchema::ruleFor(HostSchema::PopupInput), popup), QString());
    // The position compared below is the event's local one, which the point given here must not
    // change.
    const std::unique_ptr<QEvent> made = HostInput::decode(payload, QPointF(100, 100));
    QVERIFY(made);
    QCOMPARE(made->type(), event->type());
    // The types were found equal above, so the made event can be cast without a check. The events
    // without a key are mouse and wheel events, which share QSinglePointEvent.
    if (const auto* key = dynamic_cast<QKeyEvent*>(event.get())) {
        // A text past its bound is cut by the writer and not refused by the reader.
        QCOMPARE(static_cast<QKeyEvent*>(made.get())->text(), key->text().left(HostSchema::kLongestKeyText));
        QCOMPARE(static_cast<QKeyEvent*>(made.get())->key(), key->key());
    } else {
        QCOMPARE(static_cast<QSinglePointEvent*>(made.get())->position(),
                 static_cast<QSinglePointEvent*>(event.get())->position());
    }
    // One byte less is no event.
    QVERIFY(!HostSchema::check(*HostSchema::ruleFor(HostSchema::Input), payload.chopped(1)).isEmpty());
}

void TestHostChannel::preeditMarksCrossWithinThePreedit_data()
{
    QTest::addColumn<QString>("preedit");
    QTest::addColumn<QList<QPoint>>("marks");    // start, length, as the input method gives them
    QTest::addColumn<QList<QPoint>>("crossing"); // as the host gets them
    QTest::addColumn<QList<int>>("from");        // which mark each came from
    const QString sentence = QStringLiteral("日本語を話す");
    QTest::newRow("two segments") << sentence << QList<QPoint>{{0, 3}, {3, 3}} << QList<QPoint>{{0, 3}, {3, 3}}
                                  << QList<int>{0, 1};
    // The sentence has six characters, so a mark from 4 over 10 keeps the two that exist, 4 and 5.
    QTest::newRow("a mark past the end, cut to it")
        << sentence << QList<QPoint>{{4, 10}} << QList<QPoint>{{4, 2}} << QList<int>{0};
    // From 5 backwards over 3 covers 2, 3 and 4, so it crosses as start 2 and length 3.
    QTest::newRow("a mark counted backwards, turned")
        << sentence << QList<QPoint>{{5, -3}} << QList<QPoint>{{2, 3}} << QList<int>{0};
    // The first starts past the end, the second ends before the start and the third is empty. Only
    // the fourth is left, so its style must be the one of index 3 and not of index 0.
    QTest::newRow("marks outside the preedit or empty, left out")
        << sentence << QList<QPoint>{{10, 2}, {-4, 2}, {2, 0}, {1, 1}} << QList<QPoint>{{1, 1}} << QList<int>{3};
    QList<QPoint> many;
    QList<int> kept;
    for (int i = 0; i < HostSchema::kMostPreeditMarks + 20; ++i)
        many.append({i, 1});
    for (int i = 0; i < HostSchema::kMostPreeditMarks; ++i)
        kept.append(i);
    // All the marks lie within the 400 characters, so it is their number alone that leaves out the
    // last 20.
    QTest::newRow("more marks than cross: the first")
        << QString(400, QLatin1Char('a')) << many << many.mid(0, HostSchema::kMostPreeditMarks) << kept;
    // Marks are measured against the shortened preedit and not the original. The second reaches
    // past the cut and keeps 6 characters; the third lies inside the text as given but behind the
    // cut, so it is left out.
    QTest::newRow("a preedit past its bound, its marks cut with it")
        << QString(HostSchema::kLongestInputText + 100, QLatin1Char('a'))
        << QList<QPoint>{{0, 2}, {HostSchema::kLongestInputText - 6, 50}, {HostSchema::kLongestInputText + 10, 5}}
        << QList<QPoint>{{0, 2}, {HostSchema::kLongestInputText - 6, 6}} << QList<int>{0, 1};
}

void TestHostChannel::preeditMarksCrossWithinThePreedit()
{
    QFETCH(QString, preedit);
    QFETCH(QList<QPoint>, marks);
    QFETCH(QList<QPoint>, crossing);
    QFETCH(QList<int>, from);
    // Each mark with an underline and a colour of its own, and a property of the format's that does not cross.
    const auto underline = [](int mark) { return QTextCharFormat::UnderlineStyle(1 + mark % 7); };
    // Red follows the mark's index and alpha changes with it, so a mix-up between marks shows, and
    // so does a lost alpha.
    const auto colour = [](int mark) { return QColor::fromRgba(qRgba(mark % 256, 40, 200, 255 - mark % 100)); };
    QList<QInputMethodEvent::Attribute> attributes{{QInputMethodEvent::Cursor, 2, 1}};
    for (qsizetype i = 0; i < marks.size(); ++i) {
        QTextCharFormat format;
        format.setUnderlineStyle(underline(int(i)));
        format.setUnderlineColor(colour(int(i)));
        // An image in a property of the format: the channel carries the underline and its colour,
        // and the check at the end makes sure that this stays behind.
        format.setProperty(QTextFormat::UserProperty, QVariant::fromValue(QImage(4, 4, QImage::Format_RGB32)));
        attributes.append({QInputMethodEvent::TextFormat, marks.at(i).x(), marks.at(i).y(), format});
    }
    QInputMethodEvent event(preedit, attributes);
    event.setCommitString(QStringLiteral("確定"), -1, 1);
    // What the window writes passes the host's check, and the host's event has the same marks.
    const QByteArray payload = HostInput::encodeInputMethod(event);
    QCOMPARE(HostSchema::check(*HostSchema::ruleFor(HostSchema::InputMethod), payload), QString());
    const std::unique_ptr<QInputMethodEvent> made = HostInput::decodeInputMethod(payload);
    QCOMPARE(made->preeditString(), preedit.left(HostSchema::kLongestInputText));
    QCOMPARE(made->commitString(), QStringLiteral("確定"));
    QCOMPARE(made->replacementStart(), -1);
    QCOMPARE(made->replacementLength(), 1);
    QList<QPoint> got;
    QList<QInputMethodEvent::Attribute> formats;
    for (const QInputMethodEvent::Attribute& attribute : made->attributes()) {
        if (attribute.type == QInputMethodEvent::Cursor)
            QCOMPARE(attribute.start, 2);
        if (attribute.type == QInputMethodEvent::TextFormat) {
            got.append({attribute.start, attribute.length});
            formats.append(attribute);
        }
    }
    // Must come before the loop below: equal lists mean one entry of from for each format, so its
    // index stays in range.
    QCOMPARE(got, crossing);
    for (qsizetype i = 0; i < formats.size(); ++i) {
        const QTextCharFormat format = formats.at(i).value.value<QTextFormat>().toCharFormat();
        QCOMPARE(format.underlineStyle(), underline(from.at(i)));
        QCOMPARE(format.underlineColor(), colour(from.at(i)));
        QVERIFY(!format.hasProperty(QTextFormat::UserProperty));
    }
}

// The first three rows expect no more rectangles than places painted. The last paints 150 stripes,
// each one pixel high, where the frame may join them as long as it stays within the limit.
void TestHostChannel::framesCarryWhatChanged_data()
{
    QTest::addColumn<QList<QRect>>("painted"); // each filled with another colour in the next picture
    QTest::addColumn<int>("most");             // rectangles the frame may name
    QTest::newRow("nothing changed") << QList<QRect>{} << 0;
    QTest::newRow("one pixel") << QList<QRect>{QRect(7, 9, 1, 1)} << 1;
    QTest::newRow("two places far apart") << QList<QRect>{QRect(0, 0, 10, 10), QRect(300, 200, 20, 30)} << 2;
    QList<QRect> stripes;
    for (int y = 0; y < 300; y += 2)
        stripes.append(QRect(0, y, 400, 1));
    QTest::newRow("every other row") << stripes << HostSchema::kMostChangedRects;
}

void TestHostChannel::framesCarryWhatChanged()
{
    QFETCH(QList<QRect>, painted);
    QFETCH(int, most);
    // The host's picture, then the next one; the window's copy after each frame is the host's picture.
    QImage picture(QSize(400, 300), QImage::Format_RGB32);
    picture.fill(0xff204060);
    FrameSurface surface;
    SharedFrame window;
    const QSize largest(402, 302);
    const QRegion everything(QRect(0, 0, 400, 300));
    // The window has nothing yet, so the first frame brings the descriptor and names the whole
    // picture.
    std::optional<FrameSurface::Frame> frame = surface.update(picture, everything);
    QVERIFY(frame && frame->fd >= 0);
    QCOMPARE(frame->rects, QList<QRect>{QRect(0, 0, 400, 300)});
    // Sealed against shrinking and growing, as the window asks.
    QCOMPARE(::fcntl(frame->fd, F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
             F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    QRegion changed;
    // An empty text means that the frame was accepted; otherwise it is the reason for the refusal.
    QCOMPARE(window.take(frame->size, 1, frame->rects, frame->fd, largest, &changed), QString());
    QCOMPARE(window.image(), picture);

    // A deep copy, so that painting the next picture does not change the one it is compared with.
    QImage next = picture.copy();
    for (const QRect& rect : painted) {
        // bottom() and right() are the last row and column inside the rectangle, hence the
        // inclusive bounds.
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                next.setPixel(x, y, 0xffe0c0a0);
    }
    // The surface is told that everything may have changed, so it has to find the smaller
    // difference by comparing the pictures. When there is none, there is no frame to send.
    frame = surface.update(next, everything);
    if (painted.isEmpty()) {
        QVERIFY(!frame);
        return;
    }
    // The size is the same, so the buffer the window already holds is used again and no descriptor
    // goes along; take() is given -1 for it below.
    QVERIFY(frame && frame->fd < 0);
    QVERIFY2(frame->rects.size() <= most, qPrintable(QString::number(frame->rects.size())));
    // What was painted is named, and nothing far from it.
    QRegion named;
    for (const QRect& rect : frame->rects)
        named += rect;
    for (const QRect& rect : painted)
        QVERIFY(named.contains(rect));
    // With one or two places the named area must match exactly. For the stripes covering them is
    // enough, since joined rectangles also take in the rows between.
    if (painted.size() <= 2) {
        QRegion paintedRegion;
        for (const QRect& rect : painted)
            paintedRegion += rect;
        QCOMPARE(named, paintedRegion);
    }
    // Emptied so that what take() reports for the second frame is not mixed with the first.
    changed = QRegion();
    QCOMPARE(window.take(frame->size, 1, frame->rects, -1, largest, &changed), QString());
    QCOMPARE(changed, named);
    QCOMPARE(window.image(), next);
}

void TestHostChannel::noFrameLargerThanTheWindowTakes()
{
    // A wide window at a large scale: its picture is wider than any frame the window takes.
    FrameSurface surface;
    // One pixel past the limit in width, then in height. The other side is 2 so that the pictures
    // stay small.
    for (const QSize& size : {QSize(HostSchema::kLargestSide + 1, 2), QSize(2, HostSchema::kLargestSide + 1)}) {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(0xff204060);
        QVERIFY(!surface.update(picture, QRegion(picture.rect())));
    }
    // Exactly at the limit is still accepted, so the bound is inclusive.
    QImage largest(QSize(HostSchema::kLargestSide, 2), QImage::Format_RGB32);
    largest.fill(0xff204060);
    QVERIFY(surface.update(largest, QRegion(largest.rect())));
}

void TestHostChannel::frameBuffersAreCheckedBeforeTheyAreRead_data()
{
    QTest::addColumn<QString>("buffer");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("reason");
    // 4096 bytes are offered where 200 by 200 pixels of 4 bytes need 160000.
    QTest::newRow("smaller than the frame") << "small" << QSize(200, 200) << "大きさ";
    QTest::newRow("not sealed") << "unsealed" << QSize(200, 200) << "封じられて";
    QTest::newRow("not shared memory") << "file" << QSize(200, 200) << "封じられて";
    // The buffer is as large as this frame needs and properly sealed, so the refusal is about the
    // frame's size against the largest of 400 by 300.
    QTest::newRow("larger than the view") << "fits" << QSize(2000, 200) << "より大きい";
    QTest::newRow("no buffer passed") << "none" << QSize(200, 200) << "渡されていない";
    // The full size moved one pixel to the right reaches one column past the frame.
    QTest::newRow("changed outside the frame") << "outside" << QSize(200, 200) << "フレームの外";
}

void TestHostChannel::frameBuffersAreCheckedBeforeTheyAreRead()
{
    QFETCH(QString, buffer);
    QFETCH(QSize, size);
    QFETCH(QString, reason);
    const qint64 bytes = qint64(size.width()) * size.height() * 4;
    int fd = -1;
    // Each choice breaks one rule and keeps the others as far as it can, so that the expected
    // reason is the one that is met.
    if (buffer == QLatin1String("small"))
        fd = RawChannel::memfd(4096);
    else if (buffer == QLatin1String("unsealed"))
        fd = RawChannel::memfd(bytes, false);
    else if (buffer == QLatin1String("file"))
        fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    else if (buffer != QLatin1String("none"))
        fd = RawChannel::memfd(bytes);
    QList<QRect> rects{QRect(QPoint(0, 0), size)};
    if (buffer == QLatin1String("outside"))
        rects = {QRect(QPoint(1, 0), size)};
    // A new SharedFrame holds no earlier buffer, so without a descriptor there is nothing it could
    // fall back on.
    SharedFrame window;
    QRegion changed;
    const QString refused = window.take(size, 1, rects, fd, QSize(400, 300), &changed);
    QVERIFY2(refused.contains(reason), qPrintable(refused));
    // A refused frame must not report any area to repaint.
    QVERIFY(changed.isEmpty());
    if (fd >= 0)
        ::close(fd);
}

// Needs an application object for the event loop that the sockets and timers run on, but no window
// system.
QTEST_GUILESS_MAIN(TestHostChannel)
#include "tst_hostchannel.moc"
