#include "address/AddressAnswer.h"
#include "address/NetworkAddressQuery.h"
#include "core/ProgramIdentity.h"
#include "support/Fakes.h"
#include "support/HttpServer.h"

#include <QCoreApplication>
#include <QTest>

using Entry = QPair<int, QString>;
using Entries = QList<Entry>;
Q_DECLARE_METATYPE(Entries)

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
    NetworkAddressQuery query{host, [this] { return url; }, log, 60000};
};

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

    refused("10/8", 200, "10.0.0.7", "10.0.0.7", QStringLiteral("プライベートアドレスです: 10.0.0.7"));
    refused("172.16/12", 200, "172.31.255.255", "172.31.255.255",
            QStringLiteral("プライベートアドレスです: 172.31.255.255"));
    refused("192.168/16", 200, "Current IP Address: 192.168.1.20", "192.168.1.20",
            QStringLiteral("プライベートアドレスです: 192.168.1.20"));
    refused("carrier-grade NAT", 200, "{\"ip\":\"100.64.12.1\"}", "100.64.12.1",
            QStringLiteral("キャリアグレードNATのアドレスです: 100.64.12.1"));
    refused("loopback", 200, "127.0.0.1", "127.0.0.1", QStringLiteral("ループバックアドレスです: 127.0.0.1"));
    refused("link-local", 200, "169.254.3.4", "169.254.3.4", QStringLiteral("リンクローカルアドレスです: 169.254.3.4"));
    refused("multicast", 200, "239.1.2.3", "239.1.2.3", QStringLiteral("マルチキャストアドレスです: 239.1.2.3"));
    refused("0/8", 200, "0.0.0.0", "0.0.0.0", QStringLiteral("使われないアドレスです: 0.0.0.0"));
    refused("240/4", 200, "240.0.0.1", "240.0.0.1", QStringLiteral("予約済みのアドレスです: 240.0.0.1"));
    refused("broadcast", 200, "255.255.255.255", "255.255.255.255",
            QStringLiteral("ブロードキャストアドレスです: 255.255.255.255"));
    refused("empty body", 200, "", "", kNoAddress);
    refused("garbage", 200, QByteArray("\x00\xff<html>no address here</html>", 31), "", kNoAddress);
    refused("JSON ip that is no address", 200, "{\"ip\": \"2001:db8::1\"}", "", kNoAddress);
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
    rig.answer.headers = {{"Set-Cookie", "session=secret; Path=/"}};
    // Until the first good answer there is nothing to act on.
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(std::in_place, std::nullopt));
    const Entries failing{{1, kFailing + kNoAddress}};
    QCOMPARE(rig.log.entries, failing);
    QCOMPARE(rig.server.requests.size(), 1);

    rig.askNow("Current IP Address: 203.0.113.7");
    QCOMPARE(rig.log.entries, (failing + Entries{{4, kAgain + QStringLiteral("203.0.113.7")}}));
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("203.0.113.7")));

    // Refused answers keep the last good address, and only the first of them is logged.
    rig.askNow("192.168.1.20");
    rig.askNow("203.0.113.7", 500);
    rig.askNow("");
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("203.0.113.7")));
    QVERIFY2(!rig.current, "the address kept while the service fails was given as found now");
    rig.askNow("{\"ip\": \"198.51.100.4\"}");
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("198.51.100.4")));
    QVERIFY(rig.current);
    QCOMPARE(rig.log.entries,
             (failing + Entries{{4, kAgain + QStringLiteral("203.0.113.7")},
                                {1, kFailing + QStringLiteral("プライベートアドレスです: 192.168.1.20")},
                                {4, kAgain + QStringLiteral("198.51.100.4")}}));
    QCOMPARE(rig.server.requests.size(), 6);
    for (const HttpServer::Request& request : rig.server.requests) {
        QCOMPARE(request.headers.value("user-agent"),
                 (QStringLiteral("Tolvane/") + QCoreApplication::applicationVersion()).toUtf8());
        QVERIFY2(!request.headers.contains("cookie"), request.headers.value("cookie").constData());
    }
    QVERIFY(!QCoreApplication::applicationVersion().isEmpty());
    QCOMPARE(rig.host.calls, 0);
}

void TestAddressAnswer::askedAgainOnlyAfterTheInterval()
{
    QueryRig rig;
    rig.answer.body = "203.0.113.7";
    NetworkAddressQuery query(
        rig.host, [&rig] { return rig.url; }, rig.log, 700);
    const auto lookUp = [&query] {
        std::optional<QString> found;
        bool done = false;
        query.lookUp([&](const AddressSource::Outcome& outcome) {
            found = outcome.address;
            done = true;
        });
        if (!QTest::qWaitFor([&done] { return done; }, 5000))
            return std::optional<QString>(QStringLiteral("no answer"));
        return found;
    };
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    rig.answer.body = "203.0.113.8";
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.7")));
    QCOMPARE(rig.server.requests.size(), 1);
    QTest::qWait(800);
    QCOMPARE(lookUp(), std::optional<QString>(QStringLiteral("203.0.113.8")));
    QCOMPARE(rig.server.requests.size(), 2);

    // A tick while an ask is under way waits for its answer; a second one does nothing.
    rig.answer.body = "203.0.113.9";
    query.askNow();
    std::optional<QString> first;
    QVERIFY(query.lookUp([&first](const AddressSource::Outcome& outcome) { first = outcome.address; }));
    QVERIFY(!query.lookUp([](const AddressSource::Outcome&) { QFAIL("a second tick was answered"); }));
    QTRY_COMPARE_WITH_TIMEOUT(first, std::optional<QString>(QStringLiteral("203.0.113.9")), 5000);
    QCOMPARE(rig.server.requests.size(), 3);
}

void TestAddressAnswer::emptyUrlIsTheHostLookup()
{
    QueryRig rig;
    rig.url.clear();
    rig.host.address = QStringLiteral("10.0.0.5");
    QCOMPARE(rig.lookUp(), std::optional<std::optional<QString>>(QStringLiteral("10.0.0.5")));
    QCOMPARE(rig.host.calls, 1);
    QVERIFY(rig.server.requests.isEmpty());
    QVERIFY(rig.log.entries.isEmpty());
}

QTEST_GUILESS_MAIN(TestAddressAnswer)
#include "tst_addressanswer.moc"
