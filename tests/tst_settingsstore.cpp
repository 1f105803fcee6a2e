#include "core/ProgramIdentity.h"
#include "core/RuntimeError.h"
#include "settings/SettingsKeys.h"
#include "settings/UserSettingsStore.h"
#include "support/SettingsFolder.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

using namespace SettingsFiles;

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void roundTrip_data();
    void roundTrip();
    void defaultOnlyForKeysNeverSaved();
    void fileLayout();
    void fileIsOwnerOnly();
    void seesChangesMadeOutsideTheProgram();
    void failedSaveNamesTheKeyOnly();
    void unreadableFileReportedOnce();

private:
    std::unique_ptr<SettingsFolder> m_config;
};

void TestSettingsStore::init()
{
    m_config = std::make_unique<SettingsFolder>();
}

void TestSettingsStore::roundTrip_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("plain") << QStringLiteral("https://dyn.example.com/update");
    QTest::newRow("empty") << QString();
    QTest::newRow("spaces at both ends") << QStringLiteral("  title  ");
    QTest::newRow("a single space") << QStringLiteral(" ");
    QTest::newRow("Japanese") << QStringLiteral("チェックページのＵＲＬ 更新完了");
    QTest::newRow("the marker") << QStringLiteral("W");
    QTest::newRow("query characters") << QStringLiteral(
        "https://u:p@dyn.example.com/nic/update?host=a&ip=%31;x=1#frag");
    QTest::newRow("quotes") << QStringLiteral("say \"hi\" and 'bye'");
    QTest::newRow("commas") << QStringLiteral("a,b, c");
    QTest::newRow("backslashes") << QStringLiteral("C:\\path\\n\\t");
    QTest::newRow("leading at sign") << QStringLiteral("@Variant(0)");
    QTest::newRow("brackets and equals") << QStringLiteral("[Tolvane]\nURL=x");
    QTest::newRow("tab") << QStringLiteral("a\tb");
}

void TestSettingsStore::roundTrip()
{
    QFETCH(QString, value);
    {
        UserSettingsStore writer;
        save(writer, QStringLiteral("URL"), value);
    }
    UserSettingsStore reader;
    QCOMPARE(get(reader, QStringLiteral("URL")), value);
}

void TestSettingsStore::defaultOnlyForKeysNeverSaved()
{
    UserSettingsStore store;
    QCOMPARE(get(store, QStringLiteral("IPAddress"), QStringLiteral("0.0.0.0")), QStringLiteral("0.0.0.0"));
    QVERIFY2(!QFile::exists(file()), "reading created the file");
    save(store, QStringLiteral("IPAddress"), QString());
    QCOMPARE(get(store, QStringLiteral("IPAddress"), QStringLiteral("0.0.0.0")), QString());
    QCOMPARE(get(store, QStringLiteral("UpTime"), QStringLiteral("1/1")), QStringLiteral("1/1"));
}

void TestSettingsStore::fileLayout()
{
    UserSettingsStore store;
    save(store, QStringLiteral("CheckTitle"), QStringLiteral("OK"));
    QCOMPARE(file(), m_config->path() + QStringLiteral("/Kelpmoor/Tolvane.conf"));
    QFile conf(file());
    QVERIFY(conf.open(QIODevice::ReadOnly));
    QCOMPARE(conf.readAll(), QByteArray("[Tolvane]\nCheckTitle=OK\n"));
}

void TestSettingsStore::fileIsOwnerOnly()
{
    UserSettingsStore store;
    save(store, QStringLiteral("URL"), QStringLiteral("https://user:secret@example.com/"));
    QCOMPARE(mode(file()), 0600);

    QVERIFY(::chmod(QFile::encodeName(file()).constData(), 0644) == 0);
    save(store, QStringLiteral("CheckURL"), QStringLiteral("https://example.com/check"));
    QCOMPARE(mode(file()), 0600);
    QCOMPARE(get(store, QStringLiteral("URL")), QStringLiteral("https://user:secret@example.com/"));
}

void TestSettingsStore::seesChangesMadeOutsideTheProgram()
{
    UserSettingsStore store;
    save(store, QStringLiteral("IPAddress"), QStringLiteral("198.51.100.1"));
    QCOMPARE(get(store, QStringLiteral("IPAddress")), QStringLiteral("198.51.100.1"));

    // An editor, or another copy of the program, rewrites the file; same length, new value.
    QThread::msleep(20);
    QFile conf(file());
    QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    conf.write("[Tolvane]\nIPAddress=198.51.100.2\n");
    conf.close();
    QCOMPARE(get(store, QStringLiteral("IPAddress")), QStringLiteral("198.51.100.2"));

    QThread::msleep(20);
    QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    conf.write("[Tolvane]\nIPAddress=W\n");
    conf.close();
    QCOMPARE(get(store, QStringLiteral("IPAddress")), QStringLiteral("W"));
}

void TestSettingsStore::failedSaveNamesTheKeyOnly()
{
    // A plain file where the folder should be: the save cannot happen, even for root.
    QFile blocker(m_config->path() + QStringLiteral("/Kelpmoor"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    UserSettingsStore store;
    const QString secret = QStringLiteral("https://user:hunter2@example.com/");
    try {
        save(store, QStringLiteral("URL"), secret);
        QFAIL("the save was reported as done");
    } catch (const RuntimeError& error) {
        QCOMPARE(error.number(), 75);
        QVERIFY2(error.description().contains(QStringLiteral("URL")), qPrintable(error.description()));
        QVERIFY(!error.description().contains(QStringLiteral("hunter2")));
    }
}

void TestSettingsStore::unreadableFileReportedOnce()
{
    QDir().mkpath(m_config->path() + QStringLiteral("/Kelpmoor"));
    QFile conf(file());
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[Tolvane]\nURL=https://example.com/\n[broken\x01\xff\n");
    conf.close();

    QStringList problems;
    UserSettingsStore store([&problems](const QString& problem) { problems.append(problem); });
    get(store, QStringLiteral("URL"));
    get(store, QStringLiteral("CheckURL"));
    QCOMPARE(problems.size(), 1);
    QVERIFY(problems.first().contains(file()));
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
