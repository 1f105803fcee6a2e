#include "core/ProgramIdentity.h"
#include "core/RuntimeError.h"
#include "settings/IniText.h"
#include "settings/SettingsKeys.h"
#include "settings/UserSettingsStore.h"
#include "support/SettingsFolder.h"

#include <QDir>
#include <QFile>
#include <QSet>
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
    void handEditedFileReadsAsQSettingsReadsIt_data();
    void handEditedFileReadsAsQSettingsReadsIt();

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

void TestSettingsStore::handEditedFileReadsAsQSettingsReadsIt_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("checkTitle"); // what the expected title must read as
    const QByteArray rest = "URL=https://dyn.example.com/u\r\nCheckURL=https://dyn.example.com/c\r\n";
    QTest::newRow("CRLF line ends") << "[Tolvane]\r\n" + rest + "CheckTitle=確認OK\r\n" << QStringLiteral("確認OK");
    QTest::newRow("CRLF, the title last without a line end")
        << "[Tolvane]\r\n" + rest + "CheckTitle=OK" << QStringLiteral("OK");
    QTest::newRow("CRLF, spaces before the line end")
        << QByteArray("[Tolvane]\r\nCheckTitle = OK  \r\n") << QStringLiteral("OK");
    QTest::newRow("CRLF, quoted") << QByteArray("[Tolvane]\r\nCheckTitle=\"OK \"\r\n") << QStringLiteral("OK ");
    QTest::newRow("CRLF, a blank line of spaces")
        << QByteArray("[Tolvane]\r\n  \r\nCheckTitle=OK\r\n\r\n") << QStringLiteral("OK");
    QTest::newRow("CRLF, section line with spaces")
        << QByteArray(" [Tolvane] \r\nCheckTitle=OK\r\n") << QStringLiteral("OK");
    QTest::newRow("comments") << QByteArray("; written by hand\r\n[Tolvane]\r\n;CheckTitle=old\r\n"
                                            "CheckTitle=OK ; the provider's title\r\n")
                              << QStringLiteral("OK");
    QTest::newRow("hash comment") << QByteArray("[Tolvane]\n# CheckTitle=old\nCheckTitle=OK\n") << QStringLiteral("OK");
    QTest::newRow("quoted semicolon") << QByteArray("[Tolvane]\r\nCheckTitle=\"OK; done\"\r\n")
                                      << QStringLiteral("OK; done");
    QTest::newRow("half-quoted semicolon")
        << QByteArray("[Tolvane]\nCheckTitle=a\"b;c\"d;e\n") << QStringLiteral("ab;cd");
    QTest::newRow("escaped quote") << QByteArray("[Tolvane]\nCheckTitle=say \\\"OK\\\"\n")
                                   << QStringLiteral("say \"OK\"");
    QTest::newRow("at sign doubled") << QByteArray("[Tolvane]\r\nCheckTitle=@@home\r\n") << QStringLiteral("@home");
    QTest::newRow("x escapes") << QByteArray("[Tolvane]\r\nCheckTitle=\\x78ba\\x8a8dOK\r\n")
                               << QStringLiteral("確認OK");
    QTest::newRow("x escape of two digits") << QByteArray("[Tolvane]\nCheckTitle=\\x41 B\n") << QStringLiteral("A B");
    QTest::newRow("escapes of controls and octal")
        << QByteArray("[Tolvane]\nCheckTitle=a\\tb\\101\\\\\n") << QStringLiteral("a\tbA\\");
    QTest::newRow("continuation line") << QByteArray("[Tolvane]\nCheckTitle=確認\\\nOK\n") << QStringLiteral("確認OK");
    QTest::newRow("continuation line, CRLF")
        << QByteArray("[Tolvane]\r\nCheckTitle=確認\\\r\nOK\r\n") << QStringLiteral("確認OK");
    QTest::newRow("continuation lines, CRLF")
        << QByteArray("[Tolvane]\r\nCheckTitle=a\\\r\nb\\\r\nc\r\nCheckURL=x\r\n") << QStringLiteral("abc");
    QTest::newRow("escaped backslash at the end, CRLF")
        << QByteArray("[Tolvane]\r\nCheckTitle=OK\\\\\r\nCheckURL=x\r\n") << QStringLiteral("OK\\");
    QTest::newRow("CR line ends") << QByteArray("[Tolvane]\rCheckTitle=OK\rCheckURL=x\r") << QStringLiteral("OK");
    QTest::newRow("section with a comment after it")
        << QByteArray("[Tolvane] ; mine\r\nCheckTitle=OK\r\n") << QStringLiteral("OK");
    QTest::newRow("key with a space inside")
        << QByteArray("[Tolvane]\r\nCheck Title=no\r\nCheckTitle=OK\r\n") << QStringLiteral("OK");
    QTest::newRow("a URL with a query string: the first = splits")
        << QByteArray("[Tolvane]\nURL=https://dyn.example.com/update?hostname=h&myip=1\nCheckTitle=OK\n")
        << QStringLiteral("OK");
    QTest::newRow("an empty line after a continuation")
        << QByteArray("[Tolvane]\nCheckTitle=OK\\\n\nCheckURL=x\n") << QStringLiteral("OK");
    QTest::newRow("an empty line after a continuation, CRLF")
        << QByteArray("[Tolvane]\r\nCheckTitle=OK\\\r\n\r\nCheckURL=x\r\n") << QStringLiteral("OK");
    QTest::newRow("continuation line, indented")
        << QByteArray("[Tolvane]\nCheckTitle=a\\\n    b\n") << QStringLiteral("a    b");
    QTest::newRow("General section") << QByteArray("[General]\r\nCheckTitle=top\r\n[Tolvane]\r\nCheckTitle=OK\r\n")
                                     << QStringLiteral("OK");
    QTest::newRow("keys before any section")
        << QByteArray("CheckTitle=top\r\n[Tolvane]\r\nCheckTitle=OK\r\n") << QStringLiteral("OK");
    QTest::newRow("two sections") << QByteArray("[Tolvane]\nCheckTitle=OK\n[Other]\nCheckTitle=no\n")
                                  << QStringLiteral("OK");
    QTest::newRow("key written twice") << QByteArray("[Tolvane]\nCheckTitle=old\nCheckTitle=OK\n")
                                       << QStringLiteral("OK");
    QTest::newRow("percent-U key") << QByteArray("[Tolvane]\r\n%U0043heckTitle=OK\r\n") << QStringLiteral("OK");
    QTest::newRow("percent key") << QByteArray("[Tolvane]\r\n%43heck%54itle=OK\r\n") << QStringLiteral("OK");
    QTest::newRow("percent-U section") << QByteArray("[%U0054olvane]\r\nCheckTitle=OK\r\n") << QStringLiteral("OK");
    QTest::newRow("UTF-8 BOM") << "\xEF\xBB\xBF[Tolvane]\r\n" + rest + "CheckTitle=確認OK\r\n"
                               << QStringLiteral("確認OK");
    QTest::newRow("UTF-8 BOM, LF") << QByteArray("\xEF\xBB\xBF[Tolvane]\nCheckTitle=OK\n") << QStringLiteral("OK");
    QTest::newRow("x escape with leading zeros")
        << QByteArray("[Tolvane]\nCheckTitle=\\x000041\n") << QStringLiteral("A");
    QTest::newRow("x escape without digits") << QByteArray("[Tolvane]\nCheckTitle=\\xZ\n") << QStringLiteral("Z");
    QTest::newRow("octal escape of four digits")
        << QByteArray("[Tolvane]\nCheckTitle=\\1011\n") << QString(QChar(char16_t(0x209)));
    QTest::newRow("unknown escape") << QByteArray("[Tolvane]\nCheckTitle=O\\qK\n") << QStringLiteral("OK");
    QTest::newRow("escaped semicolon") << QByteArray("[Tolvane]\nCheckTitle=O\\;K\n") << QStringLiteral("OK");
    QTest::newRow("backslash at the end keeps the spaces before it")
        << QByteArray("[Tolvane]\nCheckTitle=OK  \\") << QStringLiteral("OK  ");
    QTest::newRow("text after a quoted part")
        << QByteArray("[Tolvane]\nCheckTitle=\"確認\" OK \n") << QStringLiteral("確認OK ");
    QTest::newRow("line break inside quotes")
        << QByteArray("[Tolvane]\r\nCheckTitle=\"a\r\nb\"\r\n") << QStringLiteral("a\r\nb");
    QTest::newRow("unquoted commas") << QByteArray("[Tolvane]\nCheckTitle=a , b,\"c \"\n") << QStringLiteral("a,b,c ");
    QTest::newRow("general in lower case")
        << QByteArray("[general]\nCheckTitle=top\n[Tolvane]\nCheckTitle=OK\n") << QStringLiteral("OK");
    QTest::newRow("a section named General")
        << QByteArray("[%General]\nCheckTitle=no\n[Tolvane]\nCheckTitle=OK\n") << QStringLiteral("OK");
    QTest::newRow("backslash in a key") << QByteArray("Tolvane\\CheckTitle=OK\n") << QStringLiteral("OK");
    QTest::newRow("form feed and vertical tab around a key")
        << QByteArray("[Tolvane]\n\fCheckTitle\v=OK\n") << QStringLiteral("OK");
    QTest::newRow("byte order mark starting a value")
        << QByteArray("[Tolvane]\nCheckTitle=\xEF\xBB\xBFOK\n") << QStringLiteral("OK");
    // QSettings drops the first byte of the escaped character's UTF-8 form.
    QTest::newRow("backslash before a Japanese character")
        << QByteArray("[Tolvane]\nCheckTitle=\\確認\n")
        << QString(2, QChar::ReplacementCharacter) + QStringLiteral("認");
    QTest::newRow("empty value") << QByteArray("[Tolvane]\r\nCheckTitle=\r\n") << QString();
    QTest::newRow("tabs around the value") << QByteArray("[Tolvane]\nCheckTitle=\tOK\t\n") << QStringLiteral("OK");
}

void TestSettingsStore::handEditedFileReadsAsQSettingsReadsIt()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, checkTitle);
    QVERIFY(writeFile(file(), bytes));

    QHash<QString, QString> expected;
    {
        QSettings settings(file(), QSettings::IniFormat);
        QCOMPARE(settings.status(), QSettings::NoError);
        for (const QString& key : settings.allKeys()) {
            // A value with unquoted commas is a list to QSettings; the program reads its parts joined.
            const QVariant value = settings.value(key);
            expected.insert(key, value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                                          : value.toString());
        }
    }
    QCOMPARE(expected.value(QStringLiteral("Tolvane/CheckTitle")), checkTitle);

    QHash<QString, QString> read = IniText::parse(QString::fromUtf8(bytes));
    // Values in no section are QSettings' "General" group; the program reads none of them.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(
            read.value(it.key()) == it.value(),
            qPrintable(QStringLiteral("%1: '%2', QSettings '%3'").arg(it.key(), read.value(it.key()), it.value())));
    QCOMPARE(QSet<QString>(read.keyBegin(), read.keyEnd()), QSet<QString>(expected.keyBegin(), expected.keyEnd()));

    // And as the program reads it, through the store.
    UserSettingsStore store;
    for (const Settings::KeyInfo& info : Settings::Table) {
        const QString key = QLatin1String(info.name);
        QCOMPARE(get(store, key), expected.value(QStringLiteral("Tolvane/") + key, QStringLiteral("<default>")));
    }
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
