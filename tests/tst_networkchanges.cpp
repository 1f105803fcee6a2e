#include "address/NetworkChanges.h"
#include "support/SkipUnlessCi.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

// logind's sleep signal on a private bus that stands in for the system bus.
class TestNetworkChanges : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void wakeFromSleep_data();
    void wakeFromSleep();

private:
    QProcess m_bus;
    QString m_address;
};

void TestNetworkChanges::initTestCase()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        TOLVANE_SKIP("dbus-daemon is not installed (scripts/deps.sh test installs it)");
    m_bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    QVERIFY(m_bus.waitForStarted(5000));
    QVERIFY(m_bus.waitForReadyRead(5000));
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());
    // Before the program's first use of the system bus, which Qt connects once per process.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());
}

void TestNetworkChanges::cleanupTestCase()
{
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        if (!m_bus.waitForFinished(5000))
            m_bus.kill();
        m_bus.waitForFinished(5000);
    }
}

void TestNetworkChanges::wakeFromSleep_data()
{
    QTest::addColumn<bool>("fromLogind");
    QTest::addColumn<bool>("sleeping");
    QTest::addColumn<int>("changes");
    QTest::newRow("logind: woke") << true << false << 1;
    QTest::newRow("logind: going to sleep") << true << true << 0;
    QTest::newRow("another sender: woke") << false << false << 0;
}

void TestNetworkChanges::wakeFromSleep()
{
    QFETCH(bool, fromLogind);
    QFETCH(bool, sleeping);
    QFETCH(int, changes);
    QDBusConnection logind = QDBusConnection::connectToBus(m_address, QStringLiteral("logind"));
    QVERIFY(logind.isConnected());
    QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    QDBusConnection other = QDBusConnection::connectToBus(m_address, QStringLiteral("other"));
    QVERIFY(other.isConnected());

    NetworkChanges watch;
    QSignalSpy changed(&watch, &NetworkChanges::changed);
    const auto prepareForSleep = [](bool going) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << going;
        return signal;
    };
    // A call on the watch's own connection returns after the bus has taken its match rule.
    QVERIFY(QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")));
    QVERIFY((fromLogind ? logind : other).send(prepareForSleep(sleeping)));
    // logind's wake after it ends every row on a signal that is seen, so a missing one cannot pass as late.
    QVERIFY(logind.send(prepareForSleep(false)));
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), changes + 1, 5000);
    QTest::qWait(100);
    QCOMPARE(changed.size(), changes + 1);
}

QTEST_GUILESS_MAIN(TestNetworkChanges)
#include "tst_networkchanges.moc"
