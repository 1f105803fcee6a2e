/*
 * Runs HostAddressLookup against a fake socket library whose host record each test sets, and
 * checks which address text it picks. The walk takes the first address outside 192.168, or the
 * last one when all are inside, and raises an overflow when the list is too long. Each test also
 * looks at the fake's counters, because startup and cleanup have to stay paired whether the lookup
 * succeeds, finds nothing or throws.
 */
#include "address/HostAddressLookup.h"
#include "support/Fakes.h"

#include <QTest>

using Address = Sockets::Address;
// Lets the optional list serve as a test data column. The values streamed into a row must have
// exactly the column's type, so the rows below that do not use list() wrap theirs by hand.
Q_DECLARE_METATYPE(std::optional<QList<Address>>)

class TestHostAddressLookup : public QObject
{
    Q_OBJECT

private slots:
    void walk_data();
    void walk();
    void numericHostNameIsNotResolved();
    void walkLimit_data();
    void walkLimit();
    void failedStartupShowsTheMessageAndCarriesOn();
};

namespace {

// Expects four parts separated by dots and does not check for them. The first octet written
// becomes the first element, which is the stored order the walk reads.
Address parse(const char* dotted)
{
    const QList<QByteArray> parts = QByteArray(dotted).split('.');
    return {quint8(parts[0].toUInt()), quint8(parts[1].toUInt()), quint8(parts[2].toUInt()), quint8(parts[3].toUInt())};
}

// Returns an optional so that its rows fit the same column as the row without any record.
std::optional<QList<Address>> list(std::initializer_list<const char*> dotted)
{
    QList<Address> addresses;
    for (const char* d : dotted)
        addresses.append(parse(d));
    return addresses;
}

QList<Address> repeated(int count, const char* dotted)
{
    return QList<Address>(count, parse(dotted));
}

} // namespace

void TestHostAddressLookup::walk_data()
{
    QTest::addColumn<std::optional<QList<Address>>>("record");
    QTest::addColumn<QString>("expected");
    QTest::newRow("192.168 passed over") << list({"192.168.0.10", "203.0.113.5"}) << QStringLiteral("203.0.113.5");
    QTest::newRow("first outside wins") << list({"203.0.113.5", "192.168.0.10"}) << QStringLiteral("203.0.113.5");
    QTest::newRow("all 192.168: the last") << list({"192.168.0.10", "192.168.1.20"}) << QStringLiteral("192.168.1.20");
    // Only 192.168 is passed over; 10.x counts as outside, so the first entry wins here.
    QTest::newRow("other private ranges are taken") << list({"10.0.0.7", "172.16.0.1"}) << QStringLiteral("10.0.0.7");
    QTest::newRow("192.169 is outside") << list({"192.169.0.1"}) << QStringLiteral("192.169.0.1");
    QTest::newRow("no leading zeros") << list({"10.0.0.200"}) << QStringLiteral("10.0.0.200");
    QTest::newRow("all ones") << list({"255.255.255.255"}) << QStringLiteral("255.255.255.255");
    QTest::newRow("all zeros") << list({"0.0.0.0"}) << QStringLiteral("0.0.0.0");
    QTest::newRow("0.0.0.128 keeps its text") << list({"0.0.0.128"}) << QStringLiteral("0.0.0.128");
    QTest::newRow("last octet above 127") << list({"198.51.100.200"}) << QStringLiteral("198.51.100.200");
    QTest::newRow("octets in stored order") << list({"1.2.3.4"}) << QStringLiteral("1.2.3.4");
    QTest::newRow("no record") << std::optional<QList<Address>>() << QString();
    QTest::newRow("empty list") << std::optional<QList<Address>>(QList<Address>()) << QString();
    // The longest run that can be passed over: the outside address is the 8192nd entry and is
    // still reached. One more entry inside 192.168 is the overflow of walkLimit.
    QTest::newRow("8191 inside, then one outside")
        << std::optional<QList<Address>>(repeated(8191, "192.168.0.1") << parse("203.0.113.9"))
        << QStringLiteral("203.0.113.9");
    QTest::newRow("8191 inside, then the end")
        << std::optional<QList<Address>>(repeated(8191, "192.168.0.1")) << QStringLiteral("192.168.0.1");
}

void TestHostAddressLookup::walk()
{
    QFETCH(std::optional<QList<Address>>, record);
    QFETCH(QString, expected);
    FakeSockets sockets;
    sockets.record = record;
    FakeMessageBox box;
    HostAddressLookup lookup(sockets, box);

    QCOMPARE(lookup.LookupHostAddress(), expected);
    // Comparing the whole list also proves that there was exactly one startup.
    QCOMPARE(sockets.versions, QList<quint16>{257});
    QCOMPARE(sockets.resolverAsked, QList<QByteArray>{"tolvane-host"});
    QCOMPARE(sockets.unhooks, 1);
    QCOMPARE(sockets.cleanups, 1);
    QVERIFY(box.shown.isEmpty());
}

void TestHostAddressLookup::numericHostNameIsNotResolved()
{
    FakeSockets sockets;
    sockets.host = "203.0.113.5";
    sockets.numericName = true;
    // The record holds a usable address, so the empty answer below shows that the resolver was
    // left out and not that it found nothing.
    sockets.record = list({"203.0.113.5"});
    FakeMessageBox box;
    HostAddressLookup lookup(sockets, box);

    QCOMPARE(lookup.LookupHostAddress(), QString());
    QCOMPARE(sockets.inetAddrAsked, QList<QByteArray>{"203.0.113.5"});
    QVERIFY(sockets.resolverAsked.isEmpty());
    QCOMPARE(sockets.cleanups, 1);
}

void TestHostAddressLookup::walkLimit_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("8192 in 192.168") << 8192;
    QTest::newRow("many more") << 20000;
}

void TestHostAddressLookup::walkLimit()
{
    QFETCH(int, count);
    FakeSockets sockets;
    sockets.record = repeated(count, "192.168.0.1");
    FakeMessageBox box;
    HostAddressLookup lookup(sockets, box);

    // QFAIL leaves the function when no exception comes. An exception of another type is not
    // caught here and fails the test as well.
    try {
        lookup.LookupHostAddress();
        QFAIL("the walk went past its limit");
    } catch (const RuntimeError& error) {
        QCOMPARE(error.number(), 6);
        QCOMPARE(error.description(), QStringLiteral("Overflow"));
    }
    QCOMPARE(sockets.startups, 1);
    // The exception must not skip the cleanup.
    QCOMPARE(sockets.cleanups, 1);
}

void TestHostAddressLookup::failedStartupShowsTheMessageAndCarriesOn()
{
    FakeSockets sockets;
    sockets.startupResult = 10091; // the library is not ready
    sockets.record = list({"203.0.113.5"});
    FakeMessageBox box;
    HostAddressLookup lookup(sockets, box);

    // Two calls on one object: the failed startup is not remembered, so each call tries again,
    // shows the message again and still gives the address. The counters and the list of messages
    // grow by one per call.
    for (int call = 1; call <= 2; ++call) {
        QCOMPARE(lookup.LookupHostAddress(), QStringLiteral("203.0.113.5"));
        QCOMPARE(box.shown, QStringList(call, QStringLiteral("Windows Socket初期化失敗")));
        QCOMPARE(sockets.startups, call);
        QCOMPARE(sockets.unhooks, call);
        QCOMPARE(sockets.cleanups, call);
    }
}

QTEST_APPLESS_MAIN(TestHostAddressLookup)
#include "tst_hostaddresslookup.moc"
