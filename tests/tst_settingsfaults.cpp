#include "app/TextField.h"
#include "app/frmTolvane.h"
#include "core/ProgramIdentity.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "settings/UserSettingsStore.h"
#include "support/Fakes.h"
#include "support/SettingsFolder.h"
#include "support/TestMain.h"
#include "support/WindowFakes.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace SettingsFiles;

// The real settings file when it is damaged, when the disk refuses to take it, when the program dies in the
// middle of a save, and when two copies share it.
class TestSettingsFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void unreadableFile_data();
    void unreadableFile();
    void unreadableFileLeftAloneAtStart();
    void oddTextsRoundTrip_data();
    void oddTextsRoundTrip();
    void killedWhileSaving();
    void twoCopies();
    void readOnlyFolderAndFullDisk();
    void linkedFileStaysALink();
    void fileWrittenOverAnUnreadableOneKeepsEverything();
    void sameSizeChangeIsSeenAtTheNextRead();
    void noDescriptorsLeftIsNoChange();

private:
    static int runWriter(const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess writer;
        writer.start(QStringLiteral(SETTINGS_WRITER), arguments);
        writer.waitForFinished(20000);
        if (output)
            *output = writer.readAllStandardOutput().trimmed();
        return writer.exitCode();
    }

    // A copy killed between creating a lock file and writing its owner into it leaves an empty lock, which
    // goes stale only after QLockFile's 30 seconds; every later copy would wait for it and save nothing. That
    // is the lock itself, or the one QLockFile takes to remove a stale lock. With no copy running, the test
    // takes them away instead of waiting.
    static void removeLockOfKilledCopy()
    {
        const QString lock = file() + QStringLiteral(".lock");
        for (const QString& name : QStringList{lock, lock + QStringLiteral(".rmlock")}) {
            if (QFileInfo::exists(name) && QFileInfo(name).size() == 0)
                QFile::remove(name);
        }
    }

    // What saves in progress, or killed in progress, left beside the settings file.
    static QStringList drafts()
    {
        const QFileInfo info(file());
        return QDir(info.absolutePath())
            .entryList({info.fileName() + QStringLiteral(".saving.*")}, QDir::Files | QDir::Hidden, QDir::Name);
    }

    std::unique_ptr<SettingsFolder> m_config;
};

void TestSettingsFaults::init()
{
    m_config = std::make_unique<SettingsFolder>();
}

void TestSettingsFaults::unreadableFile_data()
{
    QTest::addColumn<QByteArray>("bytes"); // the file's contents
    QTest::addColumn<QString>("url");      // what reads back under URL
    QTest::addColumn<bool>("reported");
    QByteArray garbage(4096, '\0');
    QRandomGenerator random(20261218);
    for (char& byte : garbage)
        byte = char(random.bounded(256));
    const QByteArray valid = "[Tolvane]\nURL=https://dyn.example.com/u\nCheckTitle=OK\nCheckURL=https://c/\n";
    QTest::newRow("binary garbage") << garbage << QStringLiteral("<default>") << true;
    QTest::newRow("settings, then garbage") << valid + garbage << QStringLiteral("https://dyn.example.com/u") << true;
    QTest::newRow("a NUL in a value") << QByteArray("[Tolvane]\nURL=https://a/\0x\n", 26)
                                      << QString::fromLatin1("https://a/\0x", 12) << true;
    QTest::newRow("a line longer than 1 MB") << "[Tolvane]\nURL=" + QByteArray(2 << 20, 'a') + "\nCheckURL=x\n"
                                             << QString(2 << 20, QLatin1Char('a')) << false;
}

void TestSettingsFaults::unreadableFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, url);
    QFETCH(bool, reported);
    QVERIFY(writeFile(file(), bytes));

    QStringList problems;
    UserSettingsStore store([&problems](const QString& problem) { problems.append(problem); });
    QCOMPARE(get(store, "URL"), url);
    get(store, "IPAddress");
    get(store, "CheckURL");
    QCOMPARE(problems.size(), reported ? 1 : 0);
    if (reported)
        QVERIFY(problems.first().contains(file()));

    if (reported) {
        // The program's own values do not replace the file.
        try {
            save(store, "IPAddress", QStringLiteral("203.0.113.5"));
            QFAIL("the unreadable file was written over");
        } catch (const RuntimeError& error) {
            QCOMPARE(error.number(), 75);
            QVERIFY(error.description().contains(QStringLiteral("IPAddress")));
        }
        QCOMPARE(contents(file()), bytes);
    }

    // A field the user saves does, with the unreadable file kept beside it.
    save(store, "URL", QStringLiteral("https://new.example/u"));
    UserSettingsStore again;
    QCOMPARE(get(again, "URL"), QStringLiteral("https://new.example/u"));
    if (reported) {
        QCOMPARE(contents(file() + QStringLiteral(".unreadable")), bytes);
        save(again, "IPAddress", QStringLiteral("203.0.113.5")); // readable now, so the program may save too
    }
}

void TestSettingsFaults::unreadableFileLeftAloneAtStart()
{
    QByteArray garbage(2048, '\0');
    QRandomGenerator random(7);
    for (char& byte : garbage)
        byte = char(random.bounded(256));
    QVERIFY(writeFile(file(), garbage));

    WindowFakes fakes;
    UserSettingsStore store([&fakes](const QString& problem) { fakes.log.LogEvent(problem, EventLog::Error); });
    frmTolvane window(fakes.platform(store));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const char* name : {"txtURL", "txtCheckTitle", "txtCheckURL"})
        QCOMPARE(window.findChild<TextField*>(QLatin1String(name))->text(), QString());
    QCOMPARE(fakes.log.entries.size(), 1);
    QCOMPARE(fakes.log.entries.first().first, int(EventLog::Error));
    window.close();
    QCOMPARE(contents(file()), garbage);
}

void TestSettingsFaults::oddTextsRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("control characters") << QStringLiteral("a\x01"
                                                          "b\x1f"
                                                          "c\x7f"
                                                          "d\x1b[0m");
    QTest::newRow("a tab and a carriage return") << QStringLiteral("a\tb\rc");
    QTest::newRow("a megabyte with Japanese") << QString(1 << 20, QLatin1Char('x')) + QStringLiteral("更新");
    QTest::newRow("an invalid address") << QStringLiteral("ht!tp://exa mple.com/%zz");
    QTest::newRow("javascript:") << QStringLiteral("javascript:alert(document.cookie)");
    QTest::newRow("file:") << QStringLiteral("file:///etc/passwd");
}

void TestSettingsFaults::oddTextsRoundTrip()
{
    QFETCH(QString, text);
    QStringList problems;
    {
        UserSettingsStore store;
        save(store, "URL", text);
    }
    // Read back by the window, as at the next start, and saved again by leaving the field.
    UserSettingsStore store([&problems](const QString& problem) { problems.append(problem); });
    WindowFakes fakes;
    frmTolvane window(fakes.platform(store));
    auto* url = window.findChild<TextField*>(QStringLiteral("txtURL"));
    QCOMPARE(url->text(), text);
    window.txtURL_LostFocus();
    UserSettingsStore reader;
    QCOMPARE(get(reader, "URL"), text);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QVERIFY(fakes.log.entries.isEmpty());
}

void TestSettingsFaults::killedWhileSaving()
{
    // Killed at a random moment of its saves, 200 times: the file always reads, and every value in it is
    // one that was saved whole.
    const QRegularExpression wellFormed(QStringLiteral("^k(\\d+)-(\\d+)-(URL|CheckURL|IPAddress)$"));
    QRandomGenerator random(1218);
    QSet<QString> written; // keys that have had a value: from then on each always has one
    for (int round = 0; round < 200; ++round) {
        removeLockOfKilledCopy();
        QProcess writer;
        writer.start(QStringLiteral(SETTINGS_WRITER), {QStringLiteral("loop"), QStringLiteral("k%1").arg(round)});
        QVERIFY(writer.waitForReadyRead(20000));
        QTest::qSleep(int(random.bounded(25)));
        writer.kill();
        QVERIFY(writer.waitForFinished(20000));

        QSettings settings(file(), QSettings::IniFormat);
        QCOMPARE(settings.status(), QSettings::NoError);
        for (const char* key : {"URL", "CheckURL", "IPAddress"}) {
            const QString value = settings.value(QStringLiteral("Tolvane/") + QLatin1String(key)).toString();
            if (value.isEmpty() && !written.contains(QLatin1String(key)))
                continue; // no copy got as far as saving it yet
            written.insert(QLatin1String(key));
            const QRegularExpressionMatch m = wellFormed.match(value);
            QVERIFY2(m.hasMatch() && m.captured(3) == QLatin1String(key),
                     qPrintable(QStringLiteral("round %1, %2: '%3'").arg(round).arg(QLatin1String(key), value)));
            QVERIFY(m.captured(1).toInt() <= round);
        }
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(file()).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);

        // Drafts do not pile up: what is left is the one save the last copy was killed in.
        QSet<QString> saves;
        for (const QString& name : drafts())
            saves.insert(name.section(QLatin1Char('.'), 0, 4));
        QVERIFY2(saves.size() <= 1, qPrintable(drafts().join(QLatin1Char(' '))));
    }
    // The next save clears it.
    removeLockOfKilledCopy();
    {
        // Any other lock a killed copy left goes stale within QLockFile's 30 s.
        QLockFile lock(file() + QStringLiteral(".lock"));
        QVERIFY2(
            lock.tryLock(40000),
            qPrintable(
                QDir(QFileInfo(file()).absolutePath()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' '))));
    }
    UserSettingsStore store;
    save(store, "URL", QStringLiteral("https://dyn.example.com/u"));
    QCOMPARE(drafts(), QStringList());
    QCOMPARE(get(store, "URL"), QStringLiteral("https://dyn.example.com/u"));
}

void TestSettingsFaults::twoCopies()
{
    QProcess a;
    QProcess b;
    a.start(QStringLiteral(SETTINGS_WRITER), {QStringLiteral("loop"), QStringLiteral("a")});
    b.start(QStringLiteral(SETTINGS_WRITER), {QStringLiteral("loop"), QStringLiteral("b")});
    QVERIFY(a.waitForReadyRead(20000) && b.waitForReadyRead(20000));
    UserSettingsStore store;
    const QRegularExpression wellFormed(QStringLiteral("^[ab]-\\d+-(URL|CheckURL|IPAddress)$"));
    for (int i = 0; i < 200; ++i) {
        for (const char* key : {"URL", "CheckURL", "IPAddress"}) {
            const QString value = get(store, key);
            if (value != QLatin1String("<default>"))
                QVERIFY2(wellFormed.match(value).hasMatch() && value.endsWith(QLatin1String(key)), qPrintable(value));
        }
        QTest::qSleep(5);
    }
    a.kill();
    b.kill();
    a.waitForFinished();
    b.waitForFinished();
    QCOMPARE(QSettings(file(), QSettings::IniFormat).status(), QSettings::NoError);
    // A copy killed between creating the lock file and writing its owner into it leaves a lock that counts
    // as stale only after QLockFile's 30 seconds; the next save of any copy waits for that too.
    QLockFile lock(file() + QStringLiteral(".lock"));
    QVERIFY(lock.tryLock(40000));
    lock.unlock();

    // A "W" stored by one copy is what the other's next tick reads.
    QCOMPARE(runWriter({QStringLiteral("set"), QStringLiteral("IPAddress"), QStringLiteral("W")}), 0);
    QCOMPARE(get(store, "IPAddress"), QStringLiteral("W"));
    save(store, "IPAddress", QStringLiteral("203.0.113.5"));
    QByteArray seen;
    QCOMPARE(runWriter({QStringLiteral("get"), QStringLiteral("IPAddress")}, &seen), 0);
    QCOMPARE(seen, QByteArray("203.0.113.5"));
}

void TestSettingsFaults::readOnlyFolderAndFullDisk()
{
    if (qgetenv("TOLVANE_PRIVATE_MOUNTS") != "1")
        QSKIP("needs a mount namespace of its own (root and unshare)");
    const QByteArray folder = QFile::encodeName(m_config->path());
    QVERIFY(::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=256k,mode=0700") == 0);
    struct Unmount
    {
        QByteArray folder;
        ~Unmount() { ::umount2(folder.constData(), MNT_DETACH); }
    } unmount{folder};

    WindowFakes fakes;
    UserSettingsStore store;
    frmTolvane window(fakes.platform(store));
    auto* url = window.findChild<TextField*>(QStringLiteral("txtURL"));
    const auto leave = [&](const QString& text) {
        url->setText(text);
        window.txtURL_LostFocus();
    };
    const auto stored = [&] { return get(store, "URL"); };
    const QString secret = QStringLiteral("https://user:hunter2@dyn.example.com/");

    leave(secret + QStringLiteral("1"));
    QCOMPARE(stored(), secret + QStringLiteral("1"));

    // Read-only: the save fails, is reported with its key and without its text, and the text stays.
    QVERIFY(::mount("tmpfs", folder.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k") == 0);
    leave(secret + QStringLiteral("2"));
    QCOMPARE(fakes.log.entries.size(), 1);
    QVERIFY2(fakes.log.entries.last().second.contains(QStringLiteral("URL")),
             qPrintable(fakes.log.entries.last().second));
    QVERIFY(!fakes.log.entries.last().second.contains(QStringLiteral("hunter2")));
    QCOMPARE(url->text(), secret + QStringLiteral("2"));
    QCOMPARE(stored(), secret + QStringLiteral("1"));
    QVERIFY(::mount("tmpfs", folder.constData(), "tmpfs", MS_REMOUNT, "size=256k") == 0);
    window.txtURL_LostFocus();
    QCOMPARE(stored(), secret + QStringLiteral("2"));

    // Full: the same, until there is room again.
    const QString filler = m_config->filePath(QStringLiteral("filler"));
    {
        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
    }
    leave(secret + QStringLiteral("3"));
    QCOMPARE(fakes.log.entries.size(), 2);
    QVERIFY(fakes.log.entries.last().second.contains(QStringLiteral("URL")));
    QVERIFY(!fakes.log.entries.last().second.contains(QStringLiteral("hunter2")));
    QCOMPARE(stored(), secret + QStringLiteral("2"));
    QVERIFY(QFile::remove(filler));
    window.txtURL_LostFocus();
    QCOMPARE(stored(), secret + QStringLiteral("3"));
}

void TestSettingsFaults::linkedFileStaysALink()
{
    // Dotfile managers keep the file elsewhere and link it into place.
    const QString kept = m_config->filePath(QStringLiteral("dotfiles/tolvane/Tolvane.conf"));
    QVERIFY(writeFile(kept, "[Tolvane]\nCheckTitle=OK\n"));
    QVERIFY(QDir().mkpath(QFileInfo(file()).absolutePath()));
    QVERIFY(QFile::link(kept, file()));
    UserSettingsStore store;
    save(store, "URL", QStringLiteral("https://dyn.example.com/u"));
    save(store, "IPAddress", QStringLiteral("203.0.113.5"));
    QVERIFY(QFileInfo(file()).isSymLink());
    QCOMPARE(QFileInfo(file()).symLinkTarget(), kept);
    QCOMPARE(get(store, "URL"), QStringLiteral("https://dyn.example.com/u"));
    QCOMPARE(get(store, "CheckTitle"), QStringLiteral("OK"));
    QSettings direct(kept, QSettings::IniFormat);
    QCOMPARE(direct.value(QStringLiteral("Tolvane/IPAddress")).toString(), QStringLiteral("203.0.113.5"));
    struct stat st
    {
    };
    QCOMPARE(::stat(QFile::encodeName(kept).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QCOMPARE(QDir(QFileInfo(kept).absolutePath()).entryList(QDir::Files), QStringList{QStringLiteral("Tolvane.conf")});
}

void TestSettingsFaults::fileWrittenOverAnUnreadableOneKeepsEverything()
{
    // The file is damaged while the program runs; the user then leaves a field. The new file holds all that
    // the window shows, and the update the monitor could not keep in the damaged one.
    QVERIFY(writeFile(file(), "[Tolvane]\nURL=about:blank\nCheckTitle=OK\nCheckURL=about:blank\n"));
    WindowFakes fakes;
    fakes.sockets.record = QList<Sockets::Address>{{203, 0, 113, 5}};
    UserSettingsStore store;
    frmTolvane window(fakes.platform(store, QStringLiteral(TOLVANE_ENGINE_PLUGIN)));
    store.setCarryOver([&window] { return window.valuesToKeep(); });
    QVERIFY(writeFile(file(), QByteArray("\xff\xfe\x00garbage", 10)));
    window.tmrCheck_Timer(); // the update's values are refused: the file is left as it is
    QCOMPARE(fakes.log.entries.size(), 1);
    QVERIFY2(fakes.log.entries.first().second.startsWith(QStringLiteral("tmrCheck_Timer_Error(30)=75:")),
             qPrintable(fakes.log.entries.first().second));
    auto* url = window.findChild<TextField*>(QStringLiteral("txtURL"));
    url->setText(QStringLiteral("https://dyn.example.com/u2"));
    window.txtURL_LostFocus();
    QCOMPARE(get(store, "URL"), QStringLiteral("https://dyn.example.com/u2"));
    QCOMPARE(get(store, "CheckTitle"), QStringLiteral("OK"));
    QCOMPARE(get(store, "CheckURL"), QStringLiteral("about:blank"));
    QCOMPARE(get(store, "IPAddress"), QStringLiteral("203.0.113.5"));
    QCOMPARE(get(store, "UpTime"), QStringLiteral("2026/12/18 9:53:11"));
    QVERIFY(QFileInfo::exists(file() + QStringLiteral(".unreadable")));
}

void TestSettingsFaults::sameSizeChangeIsSeenAtTheNextRead()
{
    // Another copy of the program replaces the file with a value of the same length, many times a second.
    UserSettingsStore store;
    const QString draft = file() + QStringLiteral(".other");
    for (int i = 0; i < 200; ++i) {
        const QByteArray value = QByteArray::number(100 + i);
        QVERIFY(writeFile(draft, "[Tolvane]\nIPAddress=203.0.113." + value + "\n"));
        QCOMPARE(::rename(QFile::encodeName(draft).constData(), QFile::encodeName(file()).constData()), 0);
        QCOMPARE(get(store, "IPAddress"), QStringLiteral("203.0.113.") + QString::fromLatin1(value));
    }
}

void TestSettingsFaults::noDescriptorsLeftIsNoChange()
{
    // The program runs out of file descriptors: the settings file cannot be opened, and the tick must not take
    // the defaults it would read for a file that is not there for a changed address.
    const QByteArray settings =
        "[Tolvane]\nConfirmed=2026/12/18 9:10:00\nIPAddress=203.0.113.5\nRetries=0\nUpTime=2026/12/18 9:00:00\n";
    QVERIFY(writeFile(file(), settings));
    UserSettingsStore store;
    FakeWindow window;
    FakeBrowser browser;
    FakeClock clock;
    FakeAddressSource lookup;
    FakeLog log;
    UpdateMonitor monitor{{window, browser, store, clock, lookup, log}};
    qint32 state = StateIdle;
    monitor.tmrCheck_Timer(state);
    QVERIFY(browser.requested.isEmpty());
    QVERIFY(writeFile(file(), settings)); // changed since it was read: the next tick opens it again

    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit none = before;
    none.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    clock.current = clock.current.addSecs(30);
    monitor.tmrCheck_Timer(state);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);

    QVERIFY(browser.requested.isEmpty());
    QCOMPARE(log.entries.size(), 1);
    QVERIFY2(log.entries.first().second.startsWith(QStringLiteral("tmrCheck_Timer_Error(20)=75:")) &&
                 log.entries.first().second.contains(QString::fromLocal8Bit(std::strerror(EMFILE))),
             qPrintable(log.entries.first().second));
    QCOMPARE(contents(file()), settings);

    // With descriptors again, the next tick reads the file and finds nothing changed.
    clock.current = clock.current.addSecs(30);
    monitor.tmrCheck_Timer(state);
    QVERIFY(browser.requested.isEmpty());
    QCOMPARE(log.entries.size(), 1);
}

TOLVANE_TEST_MAIN(TestSettingsFaults)
#include "tst_settingsfaults.moc"
