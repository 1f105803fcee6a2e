/*
 * Checks how a public IPv4 address is read out of an HTTP answer and how NetworkAddressQuery asks
 * for, keeps and changes it. readAddressAnswer is called directly with a status and a body;
 * askOnce sends one GET to a local server to try redirects and bounds. QueryRig and the last test
 * run whole queries, where the fake clock decides when an ask is due and real time passes just for
 * the network. A changed address must come from two asks in a row before it is taken, so the tests
 * count requests as well as comparing addresses and log entries.
 */
#include "address/AddressAnswer.h"
#include "address/NetworkAddressQuery.h"
#include "core/ProgramIdentity.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "support/Fakes.h"
#include "support/HttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTest>

using Entry = QPair<int, QString>;
using Entries = QList<Entry>;
Q_DECLARE_METATYPE(Entries)

#include <algorithm>

namespace {

const QString kFailing = QStringLiteral("Tolvane 外部から見たアドレスを確認できません: ");
const QString kAgain = QStringLiteral("Tolvane 外部から見たアドレスを再び確認できました。 IP=");
const QString kNoAddress = QStringLiteral("応答にIPv4アドレスがありません");

// A query of the test server's /ip and what its lookups came to.
struct QueryRig
{
    QueryRig()
    {
        server.route("/ip", [this](const HttpServer::Request&) { return answer; });
        QVERIFY(server.listen());
        url = server.url(QStringLiteral("/ip"));
    }
    // The outcome of one lookup, waited for at most 5 s; nullopt inside when there was nothing to act on.
    std::optional<std::optional<QString>> lookUp()
    {
        // The outer optional says whether the lookup answered at all, the inner one whether it had
        // an address. A plain nullopt therefore means the lookup did not start or ran past the
        // wait.
        std::optional<std::optional<QString>> result;
        const bool started = query.lookUp([this, &result](const AddressSource::Outcome& outcome) {
            result = outcome.address;
            current = outcome.current;
        });
        if (!started)
            return std::nullopt;
        if (!QTest::qWaitFor([&result] { return result.has_value(); }, 5000))
            return std::nullopt;
        return result;
    }
    void askNow(const QByteArray& body, int status = 200)
    {
        answer.body = body;
        answer.status = status;
        const qsizetype before = server.requests.size();
        query.askNow();
        QVERIFY(QTest::qWaitFor([&] { return server.requests.size() > before; }, 5000));
        QTest::qWait(50); // its answer is read on the next turns of the loop
    }

    HttpServer server;
    HttpServer::Response answer;
    bool current = false; // as the last lookup gave it
    QString url;
    FakeAddressSource host;
    FakeLog log;
    FakeClock clock;
    // Declared last because it is given the host, log and clock above, and so is destroyed before
    // them. The URL comes from a function, which lets a test change url after the query is made.
    // The interval of 60000 ms is measured on the fake clock.
    NetworkAddressQuery query{host, [this] { return url; }, log, clock, 60000};
};

// One GET of the answer bound to boundMs: what it came to, and how long it took.
struct Asked
{
    AddressAnswer answer;
    qint64 ms = -1; // -1: no answer within 5 s
};

Asked askOnce(const QString& url, int boundMs = NetworkAddressQuery::AnswerBoundMs)
{
    QNetworkAccessManager network;
    QObject context;
    Asked asked;
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    // The static call has no kept address, interval or log behind it, so what comes back is the
    // judgement of this one exchange, redirects included.
    NetworkAddressQuery::ask(
        network, url, &context,
        [&](const AddressAnswer& answer) {
            asked.answer = answer;
            asked.ms = timer.elapsed();
            done = true;
        },
        boundMs);
    if (!QTest::qWaitFor([&done] { return done; }, 5000))
        asked.ms = -1;
    return asked;
}

} // namespace

class TestAddressAnswer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Identity::apply(); }
    void answers_data();
    void answers();
    void failingAndAnsweringAgainAreLoggedOnce();
    void askedAgainOnlyAfterTheInterval();
    void emptyUrlIsTheHostLookup();
    void redirects_data();
    void redirects();
    void bounds_data();
    void bounds();
    void failedAskGivesTheKeptAnswerAsNotCurrent();
    void changedAnswerIsTakenWhenTheNextAskAgrees_data();
    void changedAnswerIsTakenWhenTheNextAskAgrees();
};

void TestAddressAnswer::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("refusal");

    const auto accepted = [](const char* name, int status, const QByteArray& body, const char* address) {
        QTest::newRow(name) << status << body << QString::fromLatin1(address) << QString();
    };
    const auto refused = [](const char* name, int status, const QByteArray& body, const char* address,
                            const QString& refusal) {
        QTest::newRow(name) << status << body << QString::fromLatin1(address) << refusal;
    };
    accepted("plain text", 200, "203.0.113.7", "203.0.113.7");
    accepted("plain text with a line end", 200, "203.0.113.7\r\n", "203.0.113.7");
    accepted("checkip page", 200,
             "<html><head><title>Current IP Check</title></head><body>Current IP Address: 198.51.100.23</body>"
             "</html>\r\n",
             "198.51.100.23");
    accepted("JSON", 200, "{\"ip\": \"203.0.113.7\"}", "203.0.113.7");
    accepted("JSON: the ip member, not the first address", 200,
             "{\"via\": \"10.1.2.3\", \"ip\": \"203.0.113.8\", \"country\": \"JP\"}", "203.0.113.8");
    accepted("other 2xx", 203, "203.0.113.9", "203.0.113.9");
    accepted("a version number is no address", 200, "server 1.2.3.4.5 says 203.0.113.10", "203.0.113.10");
    accepted("octets over 255 passed over", 200, "999.1.1.1 then 203.0.113.11", "203.0.113.11");
    accepted("edge of the shared range", 200, "100.128.0.1", "100.128.0.1");
    accepted("just past 172.16/12", 200, "172.32.0.1", "172.32.0.1");
    accepted("the last public address", 200, "223.255.255.255", "223.255.255.255");
    accepted("the first address of the body, not the last", 200, "Current IP Address: 203.0.113.12, via 198.51.100.1",
             "203.0.113.12");

    refused("10/8", 200, "10.0.0.7", "10.0.0.7", QStringLiteral("プライベートアドレスです: 10.0.0.7"));
    refused("172.16/12", 200, "172.31.255.255", "172.31.255.255",
            QStringLiteral("プライベートアドレスです: 172.31.255.255"));
    refused("192.168/16", 200, "Current IP Address: 192.168.1.20", "192.168.1.20",
            QStringLiteral("プライベートアドレスです: 192.168.1.20"));
    refused("carrier-grade NAT", 200, "{\"ip\":\"100.64.12.1\"}", "100.64.12.1",
            QStringLiteral("キャリアグレードNATのアドレスです: 100.64.12.1"));
    refused("the last of the shared range: 100.64/10, not /16", 200, "100.127.255.255", "100.127.255.255",
            QStringLiteral("キャリアグレードNATのアドレスです: 100.127.255.255"));
    refused("loopback", 200, "127.0.0.1", "127.0.0.1", QStringLiteral("ループバックアドレスです: 127.0.0.1"));
    refused("link-local", 200, "169.254.3.4", "169.254.3.4", QStringLiteral("リンクローカルアドレスです: 169.254.3.4"));
    refused("multicast", 200, "239.1.2.3", "239.1.2.3", QStringLiteral("マルチキャストアドレスです: 239.1.2.3"));
    refused("0/8", 200, "0.0.0.0", "0.0.0.0", QStringLiteral("使われないアドレスです: 0.0.0.0"));
    refused("240/4", 200, "240.0.0.1", "240.0.0.1", QStringLiteral("予約済みのアドレスです: 240.0.0.1"));
    refused("broadcast", 200, "255.255.255.255", "255.255.255.255",
            QStringLiteral("ブロードキャストアドレスです: 255.255.255.255"));
    refused("empty body", 200, "", "", kNoAddress);
    // The length is passed because the body starts with a zero byte, where the constructor would
    // otherwise stop and leave an empty body like the row above.
    refused("garbage", 200, QByteArray("\x00\xff<html>no address here</html>", 31), "", kNoAddress);
    refused("JSON ip that is no address", 200, "{\"ip\": \"2001:db8::1\"}", "", kNoAddress);
    refused("leading zeros", 200, "01.2.3.4", "", kNoAddress);
    refused("JSON ip with leading zeros", 200, "{\"ip\": \"203.0.113.07\"}", "", kNoAddress);
    // The body has a good address in this row and the next two, so the empty address shows that
    // the status alone rules it out.
    refused("server error", 500, "203.0.113.7", "", QStringLiteral("HTTPステータス 500"));
    refused("not found", 404, "203.0.113.7", "", QStringLiteral("HTTPステータス 404"));
    refused("a redirect itself", 302, "203.0.113.7", "", QStringLiteral("HTTPステータス 302"));
}

void TestAddressAnswer::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, address);
    QFETCH(QString, refusal);
    const AddressAnswer answer = readAddressAnswer(status, body);
    QCOMPARE(answer.address, address);
    QCOMPARE(answer.refusal, refusal);
    QCOMPARE(answer.accepted(), refusal.isEmpty());
}

void TestAddressAnswer::failingAndAnsweringAgainAreLoggedOnce()
{
    QueryRig rig;
    rig.answer.body = "no address";
    // Sent with each answer of this test, as askNow leaves the headers alone; the loop at the end
    // makes sure no request returned the cookie.
    rig.answer.headers = {{"Set-Cookie", "session=secret; Path=/"}};
    // Until the first good answer there is nothing to act on.
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(std::in_place, std::nullopt));
    const Entries failing{{1, kFailing + kNoAddress}};
    QCOMPARE(rig.log.entries, failing);
    QCOMPARE(rig.server.requests.size(), 1);

    // With no earlier address to set it against, the first good answer is taken at once, without a
    // second ask.
    rig.askNow("Current IP Address: 203.0.113.7");
    QCOMPARE(rig.log.entries, (failing + Entries{{4, kAgain + QStringLiteral("203.0.113.7")}}));
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("203.0.113.7")));

    // Refused answers keep the last good address, and only the first of them is logged.
    rig.askNow("192.168.1.20");
    // The body is good here, so the 500 alone makes it a failure. The next call goes back to 200
    // with an empty body. Neither adds a log entry, as the private address before them already
    // did.
    rig.askNow("203.0.113.7", 500);
    rig.askNow("");
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("203.0.113.7")));
    QVERIFY2(!rig.current, "the address kept while the service fails was given as found now");
    // Another address: the tick that takes it asks once more, and the echo says it again.
    rig.askNow("{\"ip\": \"198.51.100.4\"}");
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("198.51.100.4")));
    QVERIFY(rig.current);
    QCOMPARE(rig.log.entries,
             (failing + Entries{{4, kAgain + QStringLiteral("203.0.113.7")},
                                {1, kFailing + QStringLiteral("プライベートアドレスです: 192.168.1.20")},
                                {4, kAgain + QStringLiteral("198.51.100.4")}}));
    QCOMPARE(rig.server.requests.size(), 7);
    for (const HttpServer::Request& request : rig.server.requests) {
        QCOMPARE(request.headers.value("user-agent"),
                 (QStringLiteral("Tolvane/") + QCoreApplication::applicationVersion()).toUtf8());
        QVERIFY2(!request.headers.contains("cookie"), request.headers.value("cookie").constData());
    }
    QVERIFY(!QCoreApplication::applicationVersion().isEmpty());
    // A failing echo does not fall back to the host's own address, not even before the first good
    // answer.
    QCOMPARE(rig.host.calls, 0);
}

void TestAddressAnswer::askedAgainOnlyAfterTheInterval()
{
    QueryRig rig;
    rig.answer.body = "203.0.113.7";
    NetworkAddressQuery query(
        rig.host, [&rig] { return rig.url; }, rig.log, rig.clock, 10 * 60 * 1000);
    const auto lookUp = [&query] {
        std::optional<QString> found;
        bool done = false;
        query.lookUp([&](const AddressSource::Outcome& outcome) {
            found = outcome.address;
            done = true;
        });
        // The text matches no expected address, so a lookup that refuses to start or runs out of
        // time fails the comparison. Both returns need the same type for the lambda's return type
        // to be deduced.
        if (!QTest::qWaitFor([&done] { return done; }, 5000))
            return std::optional<QString>(QStringLiteral("no answer"));
        return found;
    };
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    rig.answer.body = "203.0.113.8";
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    // At 599 s the interval of 600 s is one second short, so the server's new answer stays unseen
    // and the count stays at 1.
    rig.clock.current = rig.clock.current.addSecs(599);
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    QCOMPARE(rig.server.requests.size(), 1);
    // Ten minutes on: asked again. The new answer stands once the next ask, at the next tick, agrees.
    rig.clock.current = rig.clock.current.addSecs(1);
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    QCOMPARE(rig.server.requests.size(), 2);
    // Half a minute is far below the interval: the pending change is what makes this lookup ask.
    rig.clock.current = rig.clock.current.addSecs(30);
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.8")));
    QCOMPARE(rig.server.requests.size(), 3);
    // A clock set back does not hold the asking off.
    rig.clock.current = rig.clock.current.addSecs(-3600);
    // The clock now reads earlier than the last ask, so the time since it is negative. Waiting for
    // it to reach 600 s would hold back asks for over an hour; the fourth request shows that this
    // does not happen.
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.8")));
    QCOMPARE(rig.server.requests.size(), 4);

    // A tick while an ask is under way waits for its answer; a second one does nothing.
    rig.answer.body = "203.0.113.9";
    // Leaves a request under way, since the loop has not run yet. The first lookup joins it and
    // the second returns false, so the count rises by one, from 4 to 5, for the three calls
    // together.
    query.askNow();
    std::optional<QString> first;
    QVERIFY(query.lookUp([&first](const AddressSource::Outcome& outcome) { first = outcome.address; }));
    QVERIFY(!query.lookUp([](const AddressSource::Outcome&) { QFAIL("a second tick was answered"); }));
    QTRY_VERIFY_WITH_TIMEOUT(first.has_value(), 5000);
    QCOMPARE(first, std::optional<QString>(QStringLiteral("203.0.113.8"))); // the change is not taken yet
    QCOMPARE(rig.server.requests.size(), 5);
}

void TestAddressAnswer::emptyUrlIsTheHostLookup()
{
    QueryRig rig;
    rig.url.clear();
    // A private address, which would be refused if an echo gave it; taken from the host it passes
    // as it is.
    rig.host.address = QStringLiteral("10.0.0.5");
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("10.0.0.5")));
    QCOMPARE(rig.host.calls, 1);
    QVERIFY(rig.server.requests.isEmpty());
    QVERIFY(rig.log.entries.isEmpty());
}

void TestAddressAnswer::redirects_data()
{
    QTest::addColumn<QByteArray>("location"); // where /ip sends the asker; %1 is the server's port, %2 another's
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<int>("asked"); // requests the server had
    const QString elsewhere = QStringLiteral("ほかのサーバーへのリダイレクトには従いません");
    QTest::newRow("another port of this machine")
        << QByteArray("http://127.0.0.1:%2/ip") << QString() << elsewhere << 1;
    QTest::newRow("another name of the same server")
        << QByteArray("http://localhost:%1/at/1") << QString() << elsewhere << 1;
    QTest::newRow("https on the same host and port")
        << QByteArray("https://127.0.0.1:%1/at/1") << QString() << elsewhere << 1;
    QTest::newRow("a file") << QByteArray("file:///etc/hostname") << QString() << QStringLiteral("HTTPステータス 302")
                            << 1;
    // Three redirects are followed at most: the request for /ip and three more make 4, and the
    // redirect in the fourth answer is refused.
    QTest::newRow("a loop") << QByteArray("/ip") << QString() << QStringLiteral("リダイレクトが多すぎます") << 4;
    // Goes /ip, /at/2, /at/1, /at/0, where the last one answers with the address.
    QTest::newRow("three within the server") << QByteArray("/at/2") << QStringLiteral("203.0.113.7") << QString() << 4;
    // Goes /ip, /at/3, /at/2, /at/1 and stops there, so /at/0 is not asked though it has the
    // address.
    QTest::newRow("four within the server")
        << QByteArray("/at/3") << QString() << QStringLiteral("リダイレクトが多すぎます") << 4;
}

void TestAddressAnswer::redirects()
{
    QFETCH(QByteArray, location);
    QFETCH(QString, address);
    QFETCH(QString, refusal);
    QFETCH(int, asked);
    HttpServer other;
    other.route("/ip", [](const HttpServer::Request&) {
        HttpServer::Response answer;
        answer.body = "203.0.113.66";
        return answer;
    });
    QVERIFY(other.listen());
    HttpServer server;
    QVERIFY(server.listen());
    const auto redirect = [](const QByteArray& to) {
        HttpServer::Response answer;
        answer.status = 302;
        answer.headers = {{"Location", to}};
        return answer;
    };
    server.route("/ip", [&](const HttpServer::Request&) {
        // replace() changes the array in place, so a copy is filled in and location stays as the
        // table gave it for the next request.
        return redirect(QByteArray(location)
                            .replace("%1", QByteArray::number(server.port()))
                            .replace("%2", QByteArray::number(other.port())));
    });
    // /at/n: n more redirects within the server, then the answer.
    for (int n = 0; n <= 3; ++n) {
        // n is captured by value because the handler runs after this loop has ended.
        server.route("/at/" + QByteArray::number(n), [n, redirect](const HttpServer::Request&) {
            if (n > 1)
                return redirect("/at/" + QByteArray::number(n - 1));
            if (n == 1)
                return redirect("/at/0");
            HttpServer::Response answer;
            answer.body = "203.0.113.7";
            return answer;
        });
    }
    const Asked result = askOnce(server.url(QStringLiteral("/ip")));
    QVERIFY2(result.ms >= 0, "no answer");
    QCOMPARE(result.answer.address, address);
    QCOMPARE(result.answer.refusal, refusal);
    QCOMPARE(int(server.requests.size()), asked);
    QVERIFY(other.requests.isEmpty());
}

void TestAddressAnswer::bounds_data()
{
    QTest::addColumn<int>("kind"); // HttpServer::Response::Body, or -1 for a server that never answers
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("boundMs");
    QTest::addColumn<QString>("refusal");
    // The 300 ms bound is worded as 1 second, not 0.
    QTest::newRow("accepted and never answered")
        << -1 << QByteArray() << 300 << QStringLiteral("1秒以内に応答がありません");
    QTest::newRow("a body that stops short") << int(HttpServer::Response::HeadersOnly) << QByteArray("203.0.113.7")
                                             << 300 << QStringLiteral("1秒以内に応答がありません");
    QTest::newRow("an endless chunked body") << int(HttpServer::Response::Endless) << QByteArray("203.0.113.7\n")
                                             << 2000 << QStringLiteral("応答が大きすぎます");
    // The body is 102412 bytes. Its first line would do as an answer, but an oversized body is
    // refused whole; the 2000 ms leave room for the size to end it before the time does.
    QTest::newRow("100 KiB that begin with an address")
        << int(HttpServer::Response::Whole) << "203.0.113.7\n" + QByteArray(100 * 1024, ' ') << 2000
        << QStringLiteral("応答が大きすぎます");
}

void TestAddressAnswer::bounds()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, body);
    // With 300 ms a time-out must come from 270 ms to under 1800 ms; with 2000 ms an oversized
    // body must be refused sooner than that.
    QFETCH(int, boundMs);
    HttpServer server;
    HttpServer::Response answer;
    answer.silent = kind < 0;
    answer.bodyKind = HttpServer::Response::Body(std::max(kind, 0));
    answer.body = body;
    server.route("/ip", answer);
    QVERIFY(server.listen());
    const Asked result = askOnce(server.url(QStringLiteral("/ip")), boundMs);
    QVERIFY2(result.ms >= 0, "no answer");
    QTEST(result.answer.refusal, "refusal");
    QVERIFY(result.answer.address.isEmpty());
    // A bound holds for its time (a coarse timer may end it a little early); a cut body ends long before it.
    if (result.answer.refusal.endsWith(QStringLiteral("応答がありません")))
        QVERIFY2(result.ms >= boundMs * 9 / 10 && result.ms < boundMs + 1500, qPrintable(QString::number(result.ms)));
    else
        QVERIFY2(result.ms < boundMs, qPrintable(QString::number(result.ms)));
}

void TestAddressAnswer::failedAskGivesTheKeptAnswerAsNotCurrent()
{
    // The tick that waits for an ask which fails gets the last good address, and is told it is not current:
    // otherwise ten minutes of a failing echo would never count as ten minutes without an address.
    QueryRig rig;
    rig.answer.body = "203.0.113.7";
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("203.0.113.7")));
    QVERIFY(rig.current);
    rig.answer.status = 500;
    // Exactly the rig's interval of 60 s, which is enough for a new ask; the second request
    // counted below proves it. The body is still good, so the status alone fails it.
    rig.clock.current = rig.clock.current.addSecs(60);
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("203.0.113.7")));
    QCOMPARE(rig.server.requests.size(), 2);
    QVERIFY2(!rig.current, "the kept address was given as found now");
    rig.clock.current = rig.clock.current.addSecs(30);
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("203.0.113.7")));
    QVERIFY(!rig.current);
}

void TestAddressAnswer::changedAnswerIsTakenWhenTheNextAskAgrees_data()
{
    QTest::addColumn<QString>("echo");            // how the echo answers, ask after ask
    QTest::addColumn<QList<qint64>>("updatesAt"); // seconds from the start of each update
    QTest::addColumn<QString>("registered");
    QTest::newRow("an echo that flaps at every ask")
        << QStringLiteral("flaps") << QList<qint64>{30} << QStringLiteral("203.0.113.7");
    // The third ask alone differs, and its recheck no longer agrees.
    QTest::newRow("one odd answer") << QStringLiteral("once") << QList<qint64>{30} << QStringLiteral("203.0.113.7");
    // Seen at the ask of 20:30, asked again and taken at the next tick.
    QTest::newRow("a change that stays") << QStringLiteral("changes") << QList<qint64>{30, 21 * 60}
                                         << QStringLiteral("198.51.100.4");
}

void TestAddressAnswer::changedAnswerIsTakenWhenTheNextAskAgrees()
{
    QFETCH(QString, echo);
    QFETCH(QList<qint64>, updatesAt);
    QFETCH(QString, registered);
    HttpServer server;
    int asks = 0;
    FakeClock clock;
    const QDateTime start = clock.current;
    server.route("/ip", [&](const HttpServer::Request&) {
        const int ask = asks++;
        // flaps and once go by the number of the ask, the remaining echo by the fake time: from
        // 20:00 on it gives the new address for good.
        const bool other = echo == QLatin1String("flaps")  ? ask % 2 == 1
                           : echo == QLatin1String("once") ? ask == 2
                                                           : start.secsTo(clock.current) >= 20 * 60;
        HttpServer::Response answer;
        answer.body = other ? "198.51.100.4" : "Current IP Address: 203.0.113.7";
        return answer;
    });
    QVERIFY(server.listen());
    FakeAddressSource host;
    FakeLog log;
    NetworkAddressQuery query(
        host, [&server] { return server.url(QStringLiteral("/ip")); }, log, clock);
    // The query as the monitor's lookup, counting the lookups that have answered.
    struct Counted : AddressSource
    {
        AddressSource& source;
        int answered = 0;
        explicit Counted(AddressSource& s) : source(s) {}
        QString LookupHostAddress() override { return source.LookupHostAddress(); }
        bool lookUp(const Done& done) override
        {
            return source.lookUp([this, done](const Outcome& outcome) {
                // done runs before the count goes up, so when the test sees the count rise, the
                // monitor has already acted on the outcome.
                done(outcome);
                ++answered;
            });
        }
    } lookup(query);
    FakeWindow window;
    FakeBrowser browser;
    browser.title = window.checkTitle;
    FakeStore store;
    UpdateMonitor monitor{{window, browser, store, clock, lookup, log}};
    qint32 state = StateIdle;
    QList<qint64> updates;
    // The clock moves before the tick, so the ticks fall at 30, 60 and so on to 3600 s: 120 in
    // all.
    while (start.secsTo(clock.current) < 60 * 60) {
        clock.current = clock.current.addSecs(30);
        const int before = lookup.answered;
        const qsizetype requested = browser.requested.size();
        monitor.tmrCheck_Timer(state);
        QVERIFY(QTest::qWaitFor([&] { return lookup.answered > before; }, 5000));
        if (browser.requested.size() > requested) {
            if (browser.requested.last() == window.url)
                updates.append(start.secsTo(clock.current));
            monitor.WB_DocumentComplete(state);
        }
    }
    QCOMPARE(updates, updatesAt);
    QCOMPARE(store.stored(QStringLiteral("IPAddress")), std::optional<QString>(registered));
    // Ten minutes apart, asks at 0:30, 10:30 and so on to 50:30 make 6; one at each tick would
    // make 120.
    QVERIFY2(asks >= 6 && asks <= 14, qPrintable(QString::number(asks))); // every ten minutes, and the rechecks
    QVERIFY(log.entries.count() == int(updatesAt.size()) * 2); // each update and its confirmation, nothing else
}

QTEST_GUILESS_MAIN(TestAddressAnswer)
#include "tst_addressanswer.moc"
