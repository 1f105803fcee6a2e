#include "browser/WebBrowser.h"
#include "support/Processes.h"
#include "support/SignalWaits.h"
#include "support/TestMain.h"

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A process's state letter ('Z' a zombie), 0 once it is gone.
char stateOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    const QByteArray state = stat.mid(stat.lastIndexOf(')') + 2, 1);
    return state.isEmpty() ? char(0) : state.at(0);
}

const QString kNoAnswer = QStringLiteral("ページが応答しません");

} // namespace

// The window's side of the page host against a stand-in host that lies, hangs, or keeps a dead helper: the
// window lives, ends the host with its tree, completes the navigation once, names the reason in one error
// entry, starts a new host for the next navigation, and keeps nothing of the old one.
class TestLyingHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void lieEndsTheHostNotTheWindow_data();
    void lieEndsTheHostNotTheWindow();
    void boundRunsFromTheFirstPendingNavigation();
    void hostEndedByItsBoundIsNotUsedAgain();
    void zombieHelperIsALostEngine();
    void keptCookiesComeBeforeTheNavigation();
    void hostThatReadsNothingIsHung();

private:
    static int boundMs() { return qEnvironmentVariableIntValue("TOLVANE_LOAD_TIMEOUT_MS"); }
    void usePlan(const QByteArray& plan) { qputenv("SCRIPTED_HOST_PLAN", plan); }
    // What the stand-in hosts recorded, each line "pid what".
    QList<QByteArray> record() const;
    QList<qint64> starts() const;
    bool navigate(const QString& path, const QString& title, int* completions = nullptr);
    // The host ends, so that the next navigation starts one with the plan of the test.
    bool retire();

    QTemporaryDir m_folder;
    QString m_log;
    std::unique_ptr<WebBrowser> m_browser;
};

void TestLyingHost::initTestCase()
{
    QVERIFY2(boundMs() > 0, "TOLVANE_LOAD_TIMEOUT_MS is set by the test's environment");
    QVERIFY(m_folder.isValid());
    m_log = m_folder.filePath(QStringLiteral("record"));
    qputenv("SCRIPTED_HOST_LOG", QFile::encodeName(m_log));
    m_browser = std::make_unique<WebBrowser>(QStringLiteral(SCRIPTED_HOST));
    m_browser->resize(400, 300);
    m_browser->setBrowserVisible(true);
    QVERIFY(QTest::qWaitForWindowExposed(m_browser.get()));
    // An honest host first, so that what a row starts from is a window that has shown a page.
    usePlan("honest");
    QVERIFY(navigate(QStringLiteral("/warm"), QStringLiteral("確認OK")));
}

void TestLyingHost::init()
{
    // Every test starts from a page that rests, its host gone, so that its first navigation starts a host of
    // its own; and with a record of its own.
    QVERIFY(retire());
    QFile::remove(m_log);
}

bool TestLyingHost::retire()
{
    // Killed, the host is lost as any host that dies; nothing of it stays.
    if (m_browser->hostProcessId() != 0)
        ::kill(pid_t(m_browser->hostProcessId()), SIGKILL);
    return QTest::qWaitFor(
        [this] {
            return m_browser->hostProcessId() == 0 && processTree(QCoreApplication::applicationPid()).size() == 1;
        },
        10000);
}

QList<QByteArray> TestLyingHost::record() const
{
    QFile file(m_log);
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QList<QByteArray>();
}

QList<qint64> TestLyingHost::starts() const
{
    QList<qint64> found;
    for (const QByteArray& line : record()) {
        if (line.contains(" start "))
            found.append(line.split(' ').value(0).toLongLong());
    }
    return found;
}

bool TestLyingHost::navigate(const QString& path, const QString& title, int* completions)
{
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    m_browser->Navigate2(QStringLiteral("http://127.0.0.1:9") + path);
    const bool once = completesExactly(complete, 1, boundMs() + 4000);
    if (completions != nullptr)
        *completions = int(complete.count());
    if (m_browser->LocationName() != title)
        qWarning("title %s", qPrintable(m_browser->LocationName()));
    return once && m_browser->LocationName() == title;
}

void TestLyingHost::lieEndsTheHostNotTheWindow_data()
{
    QTest::addColumn<QByteArray>("plan"); // what the stand-in host does once asked for a page
    QTest::addColumn<QString>("reason");  // part of the error entry
    QTest::addColumn<QString>("title");   // of the navigation under way, which completes once
    const QString broken = QStringLiteral("決まりに外れた");
    QTest::newRow("a host of another version") << QByteArray("version") << "版" << kNoAnswer;
    QTest::newRow("a message before it is ready")
        << QByteArray("message before ready") << "準備ができる前" << kNoAnswer;
    QTest::newRow("ready twice") << QByteArray("second ready") << "二度目" << kNoAnswer;
    QTest::newRow("a frame in a memfd smaller than the frame")
        << QByteArray("small memfd") << "記述子の大きさ" << kNoAnswer;
    QTest::newRow("a frame in a memfd that can shrink, then shrunk")
        << QByteArray("unsealed memfd") << "封じられていません" << kNoAnswer;
    QTest::newRow("a frame of 20000x20000") << QByteArray("huge frame") << "20000x20000" << kNoAnswer;
    QTest::newRow("a frame larger than the view")
        << QByteArray("frame larger than the view") << "より大きい" << kNoAnswer;
    QTest::newRow("a frame without its buffer")
        << QByteArray("frame without its buffer") << "渡されていない" << kNoAnswer;
    QTest::newRow("a change outside the frame")
        << QByteArray("change outside the frame") << "フレームの外" << kNoAnswer;
    QTest::newRow("a frame at another scale") << QByteArray("frame at another scale") << "倍率 2" << kNoAnswer;
    QTest::newRow("a scale that is not a number") << QByteArray("scale not a number") << "倍率が範囲外" << kNoAnswer;
    QTest::newRow("a descriptor on a kind that carries none")
        << QByteArray("descriptor on a kind that carries none") << "記述子を運ばない" << kNoAnswer;
    QTest::newRow("3000 descriptors without their flag")
        << QByteArray("descriptors without their flag") << "どのメッセージのものでもない" << kNoAnswer;
    QTest::newRow("two descriptors on one message")
        << QByteArray("two descriptors on one message") << "二つ以上" << kNoAnswer;
    QTest::newRow("a flag without its descriptor")
        << QByteArray("flag without a descriptor") << "記述子が付いていません" << kNoAnswer;
    QTest::newRow("a menu of 200000 entries")
        << QByteArray("menu of 200000 entries") << "Menu: 1400016 バイトは長すぎます" << kNoAnswer;
    QTest::newRow("a menu whose lists differ")
        << QByteArray("menu lists of different lengths") << "個の可否" << kNoAnswer;
    QTest::newRow("a title past its bound") << QByteArray("title too long") << "TitleChanged" << kNoAnswer;
    QTest::newRow("a tooltip past its bound") << QByteArray("tooltip too long") << "ToolTip" << kNoAnswer;
    QTest::newRow("a clipboard past its bound") << QByteArray("clipboard too long") << "Clipboard" << kNoAnswer;
    QTest::newRow("a cookie past its bound") << QByteArray("cookie too long") << "CookieAdded" << kNoAnswer;
    QTest::newRow("a popup of 10001x10001 at -5000,-5000")
        << QByteArray("popup larger than the page") << "より大きい" << kNoAnswer;
    QTest::newRow("completed three times")
        << QByteArray("completed three times") << "を完了できません" << QStringLiteral("確認OK");
    QTest::newRow("completed for a navigation never sent")
        << QByteArray("completed for a navigation never sent") << "を完了できません" << kNoAnswer;
    QTest::newRow("a cursor shape out of range") << QByteArray("cursor shape out of range") << "9999" << kNoAnswer;
    QTest::newRow("a payload not read whole") << QByteArray("payload not read whole") << "余っています" << kNoAnswer;
    QTest::newRow("a kind nobody sends") << QByteArray("unknown kind") << "来ない種類" << kNoAnswer;
    QTest::newRow("a gigabyte promised, a megabyte sent")
        << QByteArray("length past any bound") << "長すぎます" << kNoAnswer;
    QTest::newRow("random bytes") << QByteArray("random bytes") << broken << kNoAnswer;
}

void TestLyingHost::lieEndsTheHostNotTheWindow()
{
    QFETCH(QByteArray, plan);
    QFETCH(QString, reason);
    QFETCH(QString, title);
    const int descriptors = openDescriptors();
    const qint64 resident = residentKiB();
    QSignalSpy lost(m_browser.get(), &WebBrowser::engineFailed);
    usePlan(plan);
    // The window lives (a lie that reached it would end this process), and the navigation completes once.
    int completions = 0;
    QVERIFY2(navigate(QStringLiteral("/lie"), title, &completions), qPrintable(QString::number(completions)));
    QCOMPARE(lost.count(), 1);
    const QString entry = lost.first().first().toString();
    QVERIFY2(entry.startsWith(QStringLiteral("440:")) && entry.contains(reason), qPrintable(entry));
    const QList<qint64> liar = starts();
    QCOMPARE(liar.size(), 1);
    // Ended and reaped, as are its children.
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(liar.first()), char(0), 5000);

    // The next navigation starts a new host, once.
    usePlan("honest");
    QVERIFY(navigate(QStringLiteral("/after"), QStringLiteral("確認OK")));
    QCOMPARE(lost.count(), 1);
    const QList<qint64> hosts = starts();
    QCOMPARE(hosts.size(), 2);
    QVERIFY(hosts.last() != liar.first());
    QCOMPARE(m_browser->hostProcessId(), hosts.last());
    // Nothing of the lie is kept: its host gone too, the window holds the descriptors it held before, and
    // its memory has not grown with what the host claimed.
    QVERIFY(retire());
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), descriptors, 3000);
    QVERIFY2(residentKiB() < resident + qint64(16) * 1024,
             qPrintable(QStringLiteral("%1 kB, %2 before").arg(residentKiB()).arg(resident)));
}

void TestLyingHost::boundRunsFromTheFirstPendingNavigation()
{
    // A host that never completes: the ticks' navigations while the first hangs do not put off its bound.
    usePlan("silent");
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    QSignalSpy lost(m_browser.get(), &WebBrowser::engineFailed);
    QElapsedTimer elapsed;
    elapsed.start();
    m_browser->Navigate2(QStringLiteral("http://127.0.0.1:9/first"));
    QTest::qWait(boundMs() / 2);
    m_browser->Navigate2(QStringLiteral("http://127.0.0.1:9/second"));
    QTest::qWait(boundMs() / 2);
    m_browser->Navigate2(QStringLiteral("http://127.0.0.1:9/third"));
    QVERIFY(completesExactly(complete, 1, boundMs() * 3 + 4000));
    // The host's own bound and the window's grace of two seconds, from the first.
    QVERIFY2(elapsed.elapsed() < boundMs() + 2000 + 800, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(m_browser->LocationName(), kNoAnswer);
    QCOMPARE(lost.count(), 1);
    QVERIFY(lost.first().first().toString().contains(QStringLiteral("応答しません")));
    // All three reached the host, each with a serial of its own.
    QStringList serials;
    for (const QByteArray& line : record()) {
        if (line.contains(" navigate "))
            serials.append(QString::fromUtf8(line.split(' ').value(2)));
    }
    QCOMPARE(serials.size(), 3);
    QCOMPARE(QSet<QString>(serials.begin(), serials.end()).size(), 3);
}

void TestLyingHost::hostEndedByItsBoundIsNotUsedAgain()
{
    // A load the host itself ended at its bound: its renderer may hang still, so the next navigation gets a
    // new host, and that is no loss.
    usePlan("times out");
    QSignalSpy lost(m_browser.get(), &WebBrowser::engineFailed);
    QVERIFY(navigate(QStringLiteral("/slow"), QStringLiteral("確認OK")));
    const QList<qint64> first = starts();
    QCOMPARE(first.size(), 1);
    usePlan("honest");
    QVERIFY(navigate(QStringLiteral("/next"), QStringLiteral("確認OK")));
    const QList<qint64> hosts = starts();
    QCOMPARE(hosts.size(), 2);
    QCOMPARE(m_browser->hostProcessId(), hosts.last());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(first.first()), char(0), 5000);
    QCOMPARE(lost.count(), 0);
}

void TestLyingHost::zombieHelperIsALostEngine()
{
    // The host's helper dies and its host never reaps it: a zombie shows no page, so the next check starts a
    // new host, with one error entry.
    usePlan("helper");
    QSignalSpy lost(m_browser.get(), &WebBrowser::engineFailed);
    QVERIFY(navigate(QStringLiteral("/helped"), QStringLiteral("確認OK")));
    const qint64 host = m_browser->hostProcessId();
    qint64 helper = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!stat.open(QIODevice::ReadOnly) || !command.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        if (fields.mid(fields.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == host &&
            command.readAll().startsWith("QtWebEngineProcess"))
            helper = entry.toLongLong();
    }
    QVERIFY(helper > 0);
    ::kill(pid_t(helper), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(helper), 'Z', 5000);
    QVERIFY(navigate(QStringLiteral("/next"), QStringLiteral("確認OK")));
    QCOMPARE(lost.count(), 1);
    QVERIFY(lost.first().first().toString().contains(QStringLiteral("描画プロセス")));
    QVERIFY(m_browser->hostProcessId() != host);
    QCOMPARE(starts().size(), 2);
}

void TestLyingHost::keptCookiesComeBeforeTheNavigation()
{
    // The store has the kept cookies before the page that needs them loads: Cookies precedes Navigate.
    QVERIFY(navigate(QStringLiteral("/first"), QStringLiteral("確認OK")));
    QList<QByteArray> received;
    for (const QByteArray& line : record()) {
        if (line.contains(" got "))
            received.append(line.mid(line.indexOf(" got ") + 5));
    }
    const qsizetype cookies = received.indexOf("Cookies");
    const qsizetype navigation = received.indexOf("Navigate");
    QVERIFY2(cookies >= 0 && navigation > cookies, received.join(' ').constData());
    // And the host knew the page's size before it: its first frame is the page's.
    QVERIFY2(received.indexOf("Resize") >= 0 && received.indexOf("Resize") < navigation,
             received.join(' ').constData());
}

void TestLyingHost::hostThatReadsNothingIsHung()
{
    // The host reads nothing once asked for a page; what the window sends it (here the clipboard, each time
    // it changes) piles up to the bound, and the host is ended before the load bound.
    usePlan("deaf");
    QSignalSpy complete(m_browser.get(), &WebBrowser::DocumentComplete);
    QSignalSpy lost(m_browser.get(), &WebBrowser::engineFailed);
    QElapsedTimer elapsed;
    elapsed.start();
    m_browser->Navigate2(QStringLiteral("http://127.0.0.1:9/deaf"));
    QTRY_VERIFY_WITH_TIMEOUT(record().join('\n').contains("navigate"), 2000);
    for (int i = 0; i < 64 && lost.isEmpty(); ++i) {
        QGuiApplication::clipboard()->setText(QString(1 << 20, QLatin1Char(i % 2 == 0 ? 'c' : 'd')));
        QCoreApplication::processEvents();
    }
    QVERIFY(completesExactly(complete, 1, 2000));
    QVERIFY2(elapsed.elapsed() < boundMs(), qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(lost.count(), 1);
    QVERIFY2(lost.first().first().toString().contains(QStringLiteral("読まない")),
             qPrintable(lost.first().first().toString()));
    QGuiApplication::clipboard()->clear();
}

TOLVANE_TEST_MAIN(TestLyingHost)
#include "tst_lyinghost.moc"
