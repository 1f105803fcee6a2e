/*
 * Checks the cookie file through complete runs: a CookieJar is filled, flushed or destroyed, and a
 * second one on the same path shows what survived. The tests cover which cookies reach the disk,
 * how writes are gathered over time, the limits applied on loading, the cost of a large jar, and
 * what happens when something other than a plain file stands at the path. Cookies are built from
 * short texts or generated in bulk, and compared as plain strings in order of age. Each test and
 * each data row starts in an empty temporary folder.
 */
#include "browser/CookieJar.h"
#include "support/ProcessCost.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// "<domain> <Set-Cookie text>": a leading dot in the domain makes a cookie for the subdomains too.
QNetworkCookie cookieOf(const QString& text)
{
    // The first space ends the domain and must be there. ".host.test a=1; Max-Age=3600" has it at
    // index 10, which gives the domain ".host.test" and leaves "a=1; Max-Age=3600" to parse.
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    const QList<QNetworkCookie> parsed = QNetworkCookie::parseCookies(text.mid(space + 1).toUtf8());
    // A typing error in a test row aborts the run instead of passing as a cookie that was not
    // kept.
    if (parsed.size() != 1)
        qFatal("unreadable cookie in the test: %s", qPrintable(text));
    QNetworkCookie cookie = parsed.first();
    cookie.setDomain(text.left(space));
    if (cookie.path().isEmpty())
        cookie.setPath(QStringLiteral("/"));
    return cookie;
}

// "<domain> <name>=<value>" of each cookie, in order.
QStringList described(const QList<QNetworkCookie>& cookies)
{
    // Path and expiry are left out, so cookies that differ only there look alike; rows that need
    // to tell them apart give them different values.
    QStringList result;
    for (const QNetworkCookie& cookie : cookies)
        result.append(cookie.domain() + QLatin1Char(' ') + QString::fromUtf8(cookie.name() + '=' + cookie.value()));
    return result;
}

QByteArray readAll(const QString& file)
{
    // A file that cannot be opened reads as empty.
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The folder must exist already. A failed check in here is recorded as a test failure but returns
// only from this helper, not from the test that called it.
void writeFile(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The jar's lines for count cookies named n0, n1, ... for the given domain, oldest first.
QByteArray jarLines(const QString& domain, int count, int firstIndex = 0)
{
    // Names and values carry the index, so a test can see from the number which cookies were
    // dropped: count 100 with firstIndex 100 gives n100 to n199. The expiry 30 days ahead makes
    // them neither session cookies nor expired ones.
    QByteArray lines;
    for (int i = firstIndex; i < firstIndex + count; ++i) {
        QNetworkCookie cookie("n" + QByteArray::number(i), "value-of-a-login-token-" + QByteArray::number(i));
        cookie.setDomain(domain);
        cookie.setPath(QStringLiteral("/"));
        cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
        lines += cookie.toRawForm(QNetworkCookie::Full) + '\n';
    }
    return lines;
}

} // namespace

class TestCookieJar : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void keepsWhatOutlastsARun_data();
    void keepsWhatOutlastsARun();
    void gathersWrites();
    void holdsTheEngineLimitsOnLoad_data();
    void holdsTheEngineLimitsOnLoad();
    void largeJarCostsOneWrite();
    void neverFollowsALink_data();
    void neverFollowsALink();
    void reportsAFailedWriteOnce_data();
    void reportsAFailedWriteOnce();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

void TestCookieJar::init()
{
    // Runs before every data row too; replacing the pointer deletes the folder of the row before.
    // The folders between it and the jar are not made here, so a test that lets the jar write
    // first also checks that the jar creates them.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_file = m_dir->filePath(QStringLiteral("Kelpmoor/Tolvane/cookies"));
}

void TestCookieJar::keepsWhatOutlastsARun_data()
{
    QTest::addColumn<QStringList>("changes"); // "+<cookie>" inserted, "-<cookie>" removed
    QTest::addColumn<QStringList>("kept");    // what the next run loads, oldest first
    // Bytes that must not be in the file after the run; empty means there is nothing to look for.
    QTest::addColumn<QByteArray>("neverWritten");

    QTest::newRow("a cookie with an expiry") << QStringList{QStringLiteral("+.host.test a=1; Max-Age=3600")}
                                             << QStringList{QStringLiteral(".host.test a=1")} << QByteArray();
    QTest::newRow("a session cookie is never written")
        << QStringList{QStringLiteral("+host.test visit=1"), QStringLiteral("+host.test a=1; Max-Age=3600")}
        << QStringList{QStringLiteral("host.test a=1")} << QByteArray("visit=");
    // The session cookie takes the place of the stored one and is itself not stored, so nothing is
    // left to load.
    QTest::newRow("a session cookie replaces the kept one of its name")
        << QStringList{QStringLiteral("+host.test a=1; Max-Age=3600"), QStringLiteral("+host.test a=2")}
        << QStringList{} << QByteArray("a=2");
    QTest::newRow("an expired cookie removes the kept one")
        << QStringList{QStringLiteral("+host.test a=1; Max-Age=3600"), QStringLiteral("+host.test b=1; Max-Age=3600"),
                       QStringLiteral("+host.test a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT")}
        << QStringList{QStringLiteral("host.test b=1")} << QByteArray("a=1");
    QTest::newRow("a removed cookie is gone")
        << QStringList{QStringLiteral("+host.test a=1; Max-Age=3600"), QStringLiteral("+host.test b=1; Max-Age=3600"),
                       QStringLiteral("-host.test a=1; Max-Age=3600")}
        << QStringList{QStringLiteral("host.test b=1")} << QByteArray("a=1");
    // The bytes looked for would appear if the first cookie were written with the dotted domain:
    // its line would end in "domain=.host.test; path=/" and the next one begins with "wide".
    QTest::newRow("a host's own cookie stays the host's own")
        << QStringList{QStringLiteral("+host.test own=1; Max-Age=3600"),
                       QStringLiteral("+.host.test wide=1; Max-Age=3600")}
        << QStringList{QStringLiteral("host.test own=1"), QStringLiteral(".host.test wide=1")}
        << QByteArray("domain=.host.test; path=/\nwide");
    // A change moves the cookie to the end: a, b, then a again loads as b, a. The order matters
    // because the limits on loading drop the oldest first.
    QTest::newRow("a changed cookie is the newest")
        << QStringList{QStringLiteral("+host.test a=1; Max-Age=3600"), QStringLiteral("+host.test b=1; Max-Age=3600"),
                       QStringLiteral("+host.test a=2; Max-Age=3600")}
        << QStringList{QStringLiteral("host.test b=1"), QStringLiteral("host.test a=2")} << QByteArray("a=1");
    QTest::newRow("the same name on another path is another cookie")
        << QStringList{QStringLiteral("+host.test a=1; Max-Age=3600; Path=/"),
                       QStringLiteral("+host.test a=2; Max-Age=3600; Path=/u")}
        << QStringList{QStringLiteral("host.test a=1"), QStringLiteral("host.test a=2")} << QByteArray();
}

void TestCookieJar::keepsWhatOutlastsARun()
{
    QFETCH(QStringList, changes);
    QFETCH(QStringList, kept);
    QFETCH(QByteArray, neverWritten);
    {
        // The inner scope is one run. The file is read only after it closes, because the jar's
        // destructor does the last write.
        CookieJar jar(m_file);
        QVERIFY(jar.load().isEmpty());
        for (const QString& change : changes) {
            if (change.startsWith(QLatin1Char('+')))
                jar.insert(cookieOf(change.mid(1)));
            else
                jar.remove(cookieOf(change.mid(1)));
        }
    } // the end of a run writes what is left
    const QByteArray file = readAll(m_file);
    // Not only skipped when read: a session cookie's value never reaches the disk.
    if (!neverWritten.isEmpty())
        QVERIFY2(!file.contains(neverWritten), file.constData());
    CookieJar next(m_file);
    const QList<QNetworkCookie> loaded = next.load();
    QCOMPARE(described(loaded), kept);
    // Takes the owner's read and write bits away and expects nothing to remain. Mode 0600 passes,
    // while 0644 would leave the read bits of group and others.
    QCOMPARE(QFileInfo(m_file).permissions() &
                 ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
             QFile::Permissions());
}

void TestCookieJar::gathersWrites()
{
    CookieJar jar(m_file);
    QSignalSpy written(&jar, &CookieJar::written);
    jar.load();
    QElapsedTimer clock;
    clock.start();
    // Both %1 are replaced by the same number, so i = 7 gives "n7=7".
    for (int i = 0; i < 500; ++i)
        jar.insert(cookieOf(QStringLiteral("host.test n%1=%1; Max-Age=3600").arg(i)));
    QVERIFY(!QFileInfo::exists(m_file)); // nothing written for any single cookie
    QVERIFY(written.wait(5000));
    QCOMPARE(written.count(), 1);
    // The clock started before the first insert, so the write cannot have come earlier than the
    // interval; 50 ms are allowed for timer inaccuracy.
    QVERIFY2(clock.elapsed() >= CookieJar::kWriteIntervalMs - 50, qPrintable(QString::number(clock.elapsed())));
    // One line for each cookie. These 500 belong to one host, more than the 180 a load keeps, so
    // the limit is not applied when writing.
    QCOMPARE(readAll(m_file).count('\n'), 500);

    // A change just after a write waits for the second to be over.
    clock.restart();
    // Kept in a variable because Max-Age becomes a fixed expiry time when parsed. Parsing the text
    // again later could give another expiry, and the second insert would then be a real change.
    const QNetworkCookie late = cookieOf(QStringLiteral("host.test late=1; Max-Age=3600"));
    jar.insert(late);
    QVERIFY(written.wait(5000));
    QCOMPARE(written.count(), 2);
    QVERIFY2(clock.elapsed() >= CookieJar::kWriteIntervalMs - 50, qPrintable(QString::number(clock.elapsed())));

    // The same cookie again, and a session cookie, change nothing on disk.
    const QByteArray before = readAll(m_file);
    jar.insert(late);
    jar.insert(cookieOf(QStringLiteral("host.test visit=1")));
    // With nothing to write, flush() still returns true, and no signal follows.
    QVERIFY(jar.flush());
    QCOMPARE(written.count(), 2);
    QCOMPARE(readAll(m_file), before);

    // What is changed at the end is written at once.
    jar.insert(cookieOf(QStringLiteral("host.test last=1; Max-Age=3600")));
    QVERIFY(jar.flush());
    QCOMPARE(written.count(), 3);
    // The new cookie is added behind the old lines, which stay byte for byte the same.
    QVERIFY(readAll(m_file).startsWith(before));
    QVERIFY(readAll(m_file).contains("last=1"));
}

void TestCookieJar::holdsTheEngineLimitsOnLoad_data()
{
    QTest::addColumn<QByteArray>("jar");
    QTest::addColumn<int>("kept");
    // Always two entries, checked against the first and the last of the loaded cookies.
    QTest::addColumn<QStringList>("first"); // the oldest kept, and the newest
    // Whether loading dropped something, so that the next flush() has to write the file anew.
    QTest::addColumn<bool>("rewritten");

    QTest::newRow("within the limits") << jarLines(QStringLiteral("host.test"), 180) << 180
                                       << QStringList{QStringLiteral("host.test n0=value-of-a-login-token-0"),
                                                      QStringLiteral("host.test n179=value-of-a-login-token-179")}
                                       << false;
    // 200 cookies are 20 too many, so n0 to n19 go and n20 is the oldest left.
    QTest::newRow("one host over its limit, the newest kept")
        << jarLines(QStringLiteral("host.test"), 200) << 180
        << QStringList{QStringLiteral("host.test n20=value-of-a-login-token-20"),
                       QStringLiteral("host.test n199=value-of-a-login-token-199")}
        << true;
    // The dotted and the plain domain share one limit of 180. The 20 dropped are the oldest of
    // both together, all from the first hundred.
    QTest::newRow("a host and its subdomains counted together")
        << jarLines(QStringLiteral("host.test"), 100) + jarLines(QStringLiteral(".host.test"), 100, 100) << 180
        << QStringList{QStringLiteral("host.test n20=value-of-a-login-token-20"),
                       QStringLiteral(".host.test n199=value-of-a-login-token-199")}
        << true;
    // 40 hosts with 100 cookies each stay below the limit for one host, but make 4000 in all. The
    // oldest 700 go, which are the hosts d0 to d6 entirely, so the first one kept is n700 of d7.
    QByteArray many;
    for (int d = 0; d < 40; ++d)
        many += jarLines(QStringLiteral("d%1.test").arg(d), 100, d * 100);
    QTest::newRow("over the limit in all, the newest kept")
        << many << 3300
        << QStringList{QStringLiteral("d7.test n700=value-of-a-login-token-700"),
                       QStringLiteral("d39.test n3999=value-of-a-login-token-3999")}
        << true;
    // The lines hold n0, n1 and then n0 again. The later n0 counts as the newer one, so the order
    // after loading is n1, n0.
    QTest::newRow("expired, session and repeated lines dropped")
        << QByteArray("gone=1; expires=Thu, 01-Jan-1970 00:00:01 GMT; domain=host.test; path=/\n"
                      "visit=1; domain=host.test; path=/\n") +
               jarLines(QStringLiteral("host.test"), 2) + jarLines(QStringLiteral("host.test"), 1)
        << 2
        << QStringList{QStringLiteral("host.test n1=value-of-a-login-token-1"),
                       QStringLiteral("host.test n0=value-of-a-login-token-0")}
        << true;
}

void TestCookieJar::holdsTheEngineLimitsOnLoad()
{
    QFETCH(QByteArray, jar);
    QFETCH(int, kept);
    QFETCH(QStringList, first);
    QFETCH(bool, rewritten);
    QVERIFY(QDir().mkpath(QFileInfo(m_file).absolutePath()));
    writeFile(m_file, jar);
    QStringList loaded;
    {
        CookieJar cookies(m_file);
        QSignalSpy written(&cookies, &CookieJar::written);
        loaded = described(cookies.load());
        // Has to come before first() and last(), which must not be called on an empty list.
        QCOMPARE(loaded.size(), kept);
        QCOMPARE(loaded.first(), first.first());
        QCOMPARE(loaded.last(), first.last());
        // Succeeds either way; only the signal count tells whether a write took place.
        QVERIFY(cookies.flush());
        QCOMPARE(written.count(), rewritten ? 1 : 0);
    }
    // The next run finds what this one kept, in the same order.
    CookieJar next(m_file);
    QCOMPARE(described(next.load()), loaded);
}

void TestCookieJar::largeJarCostsOneWrite()
{
    // 20,000 cookies of 100 hosts, about 2 MB: the engine takes 3300 of them.
    QVERIFY(QDir().mkpath(QFileInfo(m_file).absolutePath()));
    QByteArray lines;
    for (int d = 0; d < 100; ++d)
        lines += jarLines(QStringLiteral("d%1.test").arg(d), 200, d * 200);
    writeFile(m_file, lines);

    // Measured from after the test has written its own input file, so only the jar's work is
    // counted.
    const double cpuBefore = ProcessCost::cpuSeconds();
    const qint64 bytesBefore = ProcessCost::bytesWritten();
    // The difference taken below means something only if this count could be read.
    QVERIFY(bytesBefore >= 0);
    CookieJar jar(m_file);
    QSignalSpy written(&jar, &CookieJar::written);
    const QList<QNetworkCookie> loaded = jar.load();
    QCOMPARE(loaded.size(), CookieJar::kMaxCookies);
    // The cookies go back to the jar as the engine reports them set; the same again changes nothing.
    for (const QNetworkCookie& cookie : loaded)
        jar.insert(cookie);
    QVERIFY(written.wait(5000));
    const double cpu = ProcessCost::cpuSeconds() - cpuBefore;
    const qint64 bytes = ProcessCost::bytesWritten() - bytesBefore;
    const qint64 size = QFileInfo(m_file).size();
    qInfo("20000 cookies: %.3f s of CPU, %lld bytes written, jar now %lld bytes", cpu, bytes, size);
    QCOMPARE(written.count(), 1);
    QVERIFY2(cpu < 1.0, qPrintable(QString::number(cpu)));
    // Allows one write of the jar and 64 KiB for anything else. 3300 lines of about 100 bytes make
    // some 330 KB, so a second full write would go over.
    QVERIFY2(bytes < size + 64 * 1024, qPrintable(QString::number(bytes)));
    QVERIFY(jar.flush());
    QCOMPARE(written.count(), 1); // nothing left unwritten
}

void TestCookieJar::neverFollowsALink_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link to another file") << QStringLiteral("link");
    QTest::newRow("a link to nothing") << QStringLiteral("dangling");
    QTest::newRow("a FIFO") << QStringLiteral("fifo");
    QTest::newRow("a folder") << QStringLiteral("folder");
}

void TestCookieJar::neverFollowsALink()
{
    QFETCH(QString, kind);
    QVERIFY(QDir().mkpath(QFileInfo(m_file).absolutePath()));
    const QString target = m_dir->filePath(QStringLiteral("notes.txt"));
    const QByteArray notes = jarLines(QStringLiteral("host.test"), 3); // reads as cookies, and is not the jar
    if (kind == QLatin1String("link") || kind == QLatin1String("dangling")) {
        if (kind == QLatin1String("link")) {
            writeFile(target, notes);
            // Differs from the 0600 the jar gives its own file, so a mode changed through the link
            // would show at the end.
            QVERIFY(::chmod(QFile::encodeName(target).constData(), 0644) == 0);
        }
        // Makes m_file a symbolic link to target. In the dangling case the target does not exist.
        QVERIFY(QFile::link(target, m_file));
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(m_file).constData(), 0600) == 0);
    } else {
        // The folder inside keeps m_file from being empty, so it cannot be replaced by a plain
        // rename or rmdir.
        QVERIFY(QDir().mkpath(m_file + QStringLiteral("/inside")));
    }

    QStringList problems;
    {
        // The second argument receives the jar's messages. The list is declared outside this scope
        // and outlives the jar, which may still write when it is destroyed.
        CookieJar jar(m_file, [&problems](const QString& message) { problems.append(message); });
        QElapsedTimer clock;
        clock.start();
        QVERIFY(jar.load().isEmpty());
        QVERIFY(clock.elapsed() < 2000); // a FIFO with no writer does not hold the start
        // Refusing to read what stands there is reported once, with the path of the jar.
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(m_file), qPrintable(problems.first()));
        jar.insert(cookieOf(QStringLiteral("host.test a=1; Max-Age=3600")));
        const bool saved = jar.flush();
        QCOMPARE(saved, kind != QLatin1String("folder")); // a folder is not replaced
        // No further message after the flush, not even for the folder, where the write failed too:
        // that problem has been told already.
        QCOMPARE(problems.size(), 1);
    }

    if (kind == QLatin1String("link")) {
        QCOMPARE(readAll(target), notes);
        struct stat status = {};
        QVERIFY(::stat(QFile::encodeName(target).constData(), &status) == 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0644));
    }
    // Writing through the link would have created the target.
    if (kind == QLatin1String("dangling"))
        QVERIFY(!QFileInfo::exists(target));
    if (kind != QLatin1String("folder")) {
        // The name now holds the jar itself.
        struct stat status = {};
        // lstat looks at the name itself. stat would follow a link that was still there and report
        // the regular file behind it.
        QVERIFY(::lstat(QFile::encodeName(m_file).constData(), &status) == 0);
        QVERIFY(S_ISREG(status.st_mode));
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        QVERIFY(readAll(m_file).contains("a=1"));
    }
    // No draft is left behind.
    QCOMPARE(QDir(QFileInfo(m_file).absolutePath()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::System).size(),
             kind == QLatin1String("folder") ? 0 : 1);
}

void TestCookieJar::reportsAFailedWriteOnce_data()
{
    QTest::addColumn<QString>("obstacle"); // what stands where the jar's folder or file should be
    // The two rows block different steps: in the first the jar's folder cannot be made, in the
    // second the jar's own name is taken by a folder with a file in it.
    QTest::newRow("the folder is a file") << QStringLiteral("Kelpmoor/Tolvane");
    QTest::newRow("the jar is a folder") << QStringLiteral("Kelpmoor/Tolvane/cookies/kept");
}

void TestCookieJar::reportsAFailedWriteOnce()
{
    QFETCH(QString, obstacle);
    // Runs as root in CI, where no mode makes a folder unwritable: something else stands in the way.
    const QString blocked = m_dir->filePath(obstacle);
    QVERIFY(QDir().mkpath(QFileInfo(blocked).absolutePath()));
    writeFile(blocked, "not a folder");

    QStringList problems;
    CookieJar jar(m_file, [&problems](const QString& message) { problems.append(message); });
    QSignalSpy written(&jar, &CookieJar::written);
    jar.load(); // not read either: the same problem, told once for both
    jar.insert(cookieOf(QStringLiteral("host.test a=1; Max-Age=3600")));
    // A failed flush() returns false and keeps the cookies in memory, as the check for a=1 and b=1
    // further down shows.
    QVERIFY(!jar.flush());
    jar.insert(cookieOf(QStringLiteral("host.test b=1; Max-Age=3600")));
    QVERIFY(!jar.flush());
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.first().contains(m_file), qPrintable(problems.first()));
    QCOMPARE(written.count(), 0);

    // Once the way is clear, what was kept in memory is written, and the next failure is told again.
    QVERIFY(QFile::remove(blocked));
    QVERIFY(QDir().mkpath(QFileInfo(m_file).absolutePath()) || QFileInfo(m_file).absoluteDir().exists());
    // Second row only: with its file removed, the folder is still in the place of the jar.
    if (QFileInfo(m_file).isDir())
        QVERIFY(QDir(m_file).removeRecursively());
    jar.insert(cookieOf(QStringLiteral("host.test c=1; Max-Age=3600")));
    QVERIFY(jar.flush());
    QCOMPARE(written.count(), 1);
    const QByteArray file = readAll(m_file);
    QVERIFY(file.contains("a=1") && file.contains("b=1") && file.contains("c=1"));
    // Blocks the path again after a successful write. That success ended the silence, so this
    // failure brings the second message.
    QVERIFY(QFile::remove(m_file));
    QVERIFY(QDir().mkpath(m_file + QStringLiteral("/kept")));
    jar.insert(cookieOf(QStringLiteral("host.test d=1; Max-Age=3600")));
    QVERIFY(!jar.flush());
    QCOMPARE(problems.size(), 2);
    QVERIFY2(problems.last().startsWith(QStringLiteral("クッキーファイルを保存できません: ") + m_file),
             qPrintable(problems.last()));
}

// Needs no display, but does need an application object, since the waits above run an event loop
// for the jar's delayed writes.
QTEST_GUILESS_MAIN(TestCookieJar)
#include "tst_cookiejar.moc"
