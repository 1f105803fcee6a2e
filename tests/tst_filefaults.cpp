#include "browser/CookieJar.h"
#include "core/ProgramIdentity.h"
#include "core/RuntimeError.h"
#include "monitor/HistoryFile.h"
#include "settings/UserSettingsStore.h"
#include "support/ProcessCost.h"
#include "support/SettingsFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkCookie>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace SettingsFiles;

namespace {

enum class Subject { Settings, History, Cookies };
enum class Obstacle { Fifo, Link, Folder, Huge, Sparse, Unreadable, FullDisk };

constexpr uid_t kNobody = 65534;
constexpr qint64 kTwoGigabytes = qint64(2) << 30;

const QByteArray kSettings = "[Tolvane]\nURL=https://kept.example/u\n";
const QByteArray kEvent = "2026-12-18 09:00:00\tupdate\tkept\n";

QByteArray keptCookie()
{
    QNetworkCookie cookie("kept", "1");
    cookie.setDomain(QStringLiteral("host.test"));
    cookie.setPath(QStringLiteral("/"));
    cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
    return cookie.toRawForm(QNetworkCookie::Full) + '\n';
}

// What stands at a name, to tell whether it was left as it was: its kind, inode and size, and the bytes of a
// small file (a file of ours made owner-only, or whose time a failed write touched, is still as it was), the
// time of a large one.
QByteArray identity(const QString& path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "none";
    QByteArray seen = QByteArray::number(st.st_mode & S_IFMT, 8) + ' ' + QByteArray::number(qulonglong(st.st_ino)) +
                      ' ' + QByteArray::number(qlonglong(st.st_size)) + ' ';
    if (!S_ISREG(st.st_mode))
        return seen;
    if (st.st_size > 64 * 1024)
        return seen + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' +
               QByteArray::number(qlonglong(st.st_mtim.tv_nsec));
    return seen + SettingsFiles::contents(path);
}

// Where the subject's file is under home (the settings through the configuration folder, as the store finds it).
QString fileOf(Subject subject, const QTemporaryDir& home)
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    switch (subject) {
    case Subject::Settings:
        return SettingsFiles::file();
    case Subject::History:
        return home.filePath(QStringLiteral("state/Kelpmoor/Tolvane/history.log"));
    case Subject::Cookies:
        return home.filePath(QStringLiteral("data/Kelpmoor/Tolvane/cookies"));
    }
    return {};
}

qint64 peakResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A FIFO opened with a wait would hold the test for good; every five seconds a writer and a reader come and
// go, so that the program goes on and the row fails on its time instead.
class FifoWatchdog
{
public:
    explicit FifoWatchdog(const QString& fifo) : m_fifo(QFile::encodeName(fifo))
    {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stop.wait_for(lock, std::chrono::seconds(5), [this] { return m_done; })) {
                // A writer for a waiting reader, a reader for a waiting writer.
                for (const int flags : {O_WRONLY, O_RDONLY}) {
                    const int fd = ::open(m_fifo.constData(), flags | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
        });
    }
    ~FifoWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_stop.notify_all();
        m_thread.join();
    }

private:
    QByteArray m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_done = false;
    std::thread m_thread;
};

// Opening, reading and writing one of the program's files, as the program does: how often a problem was told
// (the history and the jar tell once; each failed read or save of the settings is reported by its caller).
class Exercise
{
public:
    Exercise(Subject subject, QString file) : m_subject(subject), m_file(std::move(file)) {}

    // What it read: whether the kept value was among it.
    bool open()
    {
        switch (m_subject) {
        case Subject::Settings:
            m_store = std::make_unique<UserSettingsStore>([this](const QString&) { ++told; });
            try {
                return get(*m_store, "URL") == QLatin1String("https://kept.example/u");
            } catch (const RuntimeError&) {
                ++told;
                return false;
            }
        case Subject::History: {
            m_history = std::make_unique<HistoryFile>(m_file, [this](const QString&) { ++told; });
            const QList<History::Event> events = m_history->events();
            return !events.isEmpty() && events.last().text == QLatin1String("kept");
        }
        case Subject::Cookies: {
            m_jar = std::make_unique<CookieJar>(m_file, [this](const QString&) { ++told; });
            const QList<QNetworkCookie> cookies = m_jar->load();
            return std::any_of(cookies.cbegin(), cookies.cend(),
                               [](const QNetworkCookie& cookie) { return cookie.name() == "kept"; });
        }
        }
        return false;
    }

    bool write()
    {
        const QString n = QString::number(++m_writes);
        switch (m_subject) {
        case Subject::Settings:
            try {
                save(*m_store, "URL", QStringLiteral("https://new.example/") + n);
                return get(*m_store, "URL") == QStringLiteral("https://new.example/") + n;
            } catch (const RuntimeError&) {
                ++told;
                return false;
            }
        case Subject::History: {
            m_history->record(QDateTime(QDate(2026, 12, 19), QTime(9, 0)), History::Kind::Update,
                              QStringLiteral("new ") + n);
            const HistoryFile again(m_file);
            return !again.events().isEmpty() && again.events().last().text == QStringLiteral("new ") + n;
        }
        case Subject::Cookies: {
            QNetworkCookie cookie("new" + n.toLatin1(), "1");
            cookie.setDomain(QStringLiteral("host.test"));
            cookie.setPath(QStringLiteral("/"));
            cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(30));
            m_jar->insert(cookie);
            return m_jar->flush();
        }
        }
        return false;
    }

    int told = 0;

private:
    Subject m_subject;
    QString m_file;
    int m_writes = 0;
    std::unique_ptr<UserSettingsStore> m_store;
    std::unique_ptr<HistoryFile> m_history;
    std::unique_ptr<CookieJar> m_jar;
};

} // namespace

Q_DECLARE_METATYPE(Subject)
Q_DECLARE_METATYPE(Obstacle)

// Each file the program reads and writes (the settings, the history, the cookie jar) with something other
// than a plain file of its own at its name, or a disk that is full: nothing waits, nothing large is read,
// what stands there is left as it is unless it is a file the program may replace, the problem is told, and
// no draft is left behind.
class TestFileFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Identity::apply(); }
    void obstacles_data();
    void obstacles();
    void killedSavesLeaveNoDrafts_data();
    void killedSavesLeaveNoDrafts();
};

void TestFileFaults::obstacles_data()
{
    QTest::addColumn<Subject>("subject");
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<bool>("readable"); // what was kept there is read
    QTest::addColumn<bool>("written");  // the writes after it succeed
    QTest::addColumn<int>("told");      // problems told over the read and two writes
    QTest::addColumn<bool>("alone");    // what stood there (what a link points to) is as it was

    const auto row = [](const char* name, Subject subject, Obstacle obstacle, bool readable, bool written, int told,
                        bool alone) {
        QTest::newRow(name) << subject << obstacle << readable << written << told << alone;
    };
    using S = Subject;
    using O = Obstacle;
    // The settings: a file that is there and cannot be read is never read as defaults nor saved over; a
    // link is a dotfile manager's, read and saved where it points.
    row("settings: a FIFO", S::Settings, O::Fifo, false, false, 3, true);
    row("settings: a link", S::Settings, O::Link, true, true, 0, false);
    row("settings: a folder", S::Settings, O::Folder, false, false, 3, true);
    row("settings: larger than 16 MiB", S::Settings, O::Huge, false, false, 3, true);
    row("settings: 2 GB, sparse", S::Settings, O::Sparse, false, false, 3, true);
    row("settings: unreadable", S::Settings, O::Unreadable, false, false, 3, true);
    row("settings: a full disk", S::Settings, O::FullDisk, true, false, 2, true);
    // The history: only its end is read; anything but its own file is told once and left alone.
    row("history: a FIFO", S::History, O::Fifo, false, false, 1, true);
    row("history: a link", S::History, O::Link, false, false, 1, true);
    row("history: a folder", S::History, O::Folder, false, false, 1, true);
    row("history: 6 MB of events", S::History, O::Huge, true, true, 0, false);
    row("history: 2 GB, sparse, an event at its end", S::History, O::Sparse, true, true, 0, false);
    row("history: unreadable", S::History, O::Unreadable, false, false, 1, true);
    row("history: a full disk", S::History, O::FullDisk, true, false, 1, true);
    // The cookie jar: what it cannot read is told once and replaced by its next write; a folder is not.
    row("cookies: a FIFO", S::Cookies, O::Fifo, false, true, 1, false);
    row("cookies: a link", S::Cookies, O::Link, false, true, 1, true);
    row("cookies: a folder", S::Cookies, O::Folder, false, false, 1, true);
    row("cookies: larger than 16 MiB", S::Cookies, O::Huge, false, true, 1, false);
    row("cookies: 2 GB, sparse", S::Cookies, O::Sparse, false, true, 1, false);
    row("cookies: unreadable", S::Cookies, O::Unreadable, false, true, 1, false);
    row("cookies: a full disk", S::Cookies, O::FullDisk, true, false, 1, true);
}

void TestFileFaults::obstacles()
{
    QFETCH(Subject, subject);
    QFETCH(Obstacle, obstacle);
    QFETCH(bool, readable);
    QFETCH(bool, written);
    QFETCH(int, told);
    QFETCH(bool, alone);
    const bool root = ::geteuid() == 0;
    if (obstacle == Obstacle::FullDisk && qgetenv("TOLVANE_PRIVATE_MOUNTS") != "1")
        QSKIP("needs a mount namespace of its own (root and unshare)");

    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString file = fileOf(subject, home);
    const QString folder = QFileInfo(file).absolutePath();
    QVERIFY(QDir().mkpath(folder));
    const QByteArray kept = subject == Subject::Settings  ? kSettings
                            : subject == Subject::History ? kEvent
                                                          : keptCookie();

    struct Unmount
    {
        QByteArray folder;
        ~Unmount()
        {
            if (!folder.isEmpty())
                ::umount2(folder.constData(), MNT_DETACH);
        }
    } unmount;
    QString watched = file; // what must be left as it was
    QString filler;
    switch (obstacle) {
    case Obstacle::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        break;
    case Obstacle::Link:
        watched = home.filePath(QStringLiteral("dotfiles/mine"));
        QVERIFY(writeFile(watched, kept));
        QVERIFY(
            QFile::setPermissions(watched, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(QFile::link(watched, file));
        break;
    case Obstacle::Folder:
        QVERIFY(writeFile(file + QStringLiteral("/inside"), "the user's"));
        break;
    case Obstacle::Huge: {
        QByteArray bytes;
        if (subject == Subject::History) {
            for (int i = 0; bytes.size() < 6 * 1024 * 1024; ++i)
                bytes += "2026-12-18 08:00:00\tupdate\tevent " + QByteArray::number(i) + '\n';
            bytes += kept;
        } else {
            bytes = kept + QByteArray(17 * 1024 * 1024, ' ') + '\n';
        }
        QVERIFY(writeFile(file, bytes));
        break;
    }
    case Obstacle::Sparse: {
        QVERIFY(writeFile(file, subject == Subject::History ? QByteArray() : kept));
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const QByteArray line = '\n' + kept; // after the hole, an event on a line of its own
        const bool made = subject == Subject::History
                              ? ::pwrite(fd, line.constData(), size_t(line.size()), kTwoGigabytes) == line.size()
                              : ::ftruncate(fd, kTwoGigabytes) == 0;
        ::close(fd);
        QVERIFY(made);
        break;
    }
    case Obstacle::Unreadable:
        QVERIFY(writeFile(file, kept));
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        if (root) {
            // Root reads whatever the mode says: the program runs as nobody here, in a folder of nobody's.
            for (QString up = folder; up.startsWith(home.path()); up = QFileInfo(up).absolutePath()) {
                QCOMPARE(::chmod(QFile::encodeName(up).constData(), 0755), 0);
                if (up == home.path())
                    break;
            }
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), kNobody, kNobody), 0);
        } else {
            QVERIFY(QFile::setPermissions(file, QFile::Permissions()));
        }
        break;
    case Obstacle::FullDisk: {
        unmount.folder = QFile::encodeName(folder);
        QVERIFY(::mount("tmpfs", unmount.folder.constData(), "tmpfs", 0, "size=64k,mode=0700") == 0);
        // A whole page, so that an event added to its end needs room too.
        QByteArray page = kept;
        while (page.size() < 4096)
            page.prepend(QByteArray(std::min<qsizetype>(80, 4096 - page.size()) - 1, '#') + '\n');
        QVERIFY(writeFile(file, subject == Subject::History ? page : kept));
        filler = folder + QStringLiteral("/filler");
        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray block(1024, 'x');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
        break;
    }
    }
    const QByteArray before = identity(watched);

    Exercise exercise(subject, file);
    const bool asNobody = obstacle == Obstacle::Unreadable && root;
    if (asNobody)
        ::setfsuid(kNobody);
    const double cpu = ProcessCost::cpuSeconds();
    const qint64 peak = peakResidentKilobytes();
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<FifoWatchdog> watchdog;
    if (obstacle == Obstacle::Fifo)
        watchdog = std::make_unique<FifoWatchdog>(file);
    const bool read = exercise.open();
    const qint64 openMs = timer.elapsed();
    const double openCpu = ProcessCost::cpuSeconds() - cpu;
    const qint64 grown = peakResidentKilobytes() - peak;
    const bool first = exercise.write();
    const bool second = exercise.write();
    const qint64 allMs = timer.elapsed();
    watchdog.reset();
    if (asNobody)
        ::setfsuid(0);

    QVERIFY2(openMs < 2000 && allMs < 4000,
             qPrintable(QStringLiteral("the open took %1 ms, the writes %2 ms").arg(openMs).arg(allMs - openMs)));
    QVERIFY2(openCpu < 1.0 && grown < 64 * 1024,
             qPrintable(QStringLiteral("the open cost %1 s of CPU and %2 KiB").arg(openCpu).arg(grown)));
    QCOMPARE(read, readable);
    QCOMPARE(first, written);
    QCOMPARE(second, written);
    QCOMPARE(exercise.told, told);
    QCOMPARE(identity(watched) == before, alone);
    if (obstacle == Obstacle::Link) {
        QVERIFY2(subject == Subject::Cookies || QFileInfo(file).isSymLink(), "the link was replaced");
        QCOMPARE(SettingsFiles::mode(watched), subject == Subject::Settings ? 0600 : 0644);
    }
    if (written && obstacle != Obstacle::Link)
        QCOMPARE(SettingsFiles::mode(file), 0600);
    // Whatever happened, no draft of a save is left beside the file.
    const QStringList drafts = QDir(folder).entryList({QFileInfo(file).fileName() + QStringLiteral(".saving.*")},
                                                      QDir::AllEntries | QDir::Hidden | QDir::System);
    QVERIFY2(drafts.isEmpty(), qPrintable(drafts.join(u' ')));

    // Room again on the disk: the next write is kept, and tells nothing.
    if (obstacle == Obstacle::FullDisk) {
        QVERIFY(QFile::remove(filler));
        QVERIFY(exercise.write());
        QCOMPARE(exercise.told, told);
    }
}

void TestFileFaults::killedSavesLeaveNoDrafts_data()
{
    QTest::addColumn<Subject>("subject");
    QTest::newRow("settings") << Subject::Settings;
    QTest::newRow("history") << Subject::History;
    QTest::newRow("cookies") << Subject::Cookies;
}

void TestFileFaults::killedSavesLeaveNoDrafts()
{
    // A save killed on its way leaves its draft, named by its process; the next save of the same file removes
    // it, and leaves alone one that a running process is writing.
    QFETCH(Subject, subject);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString file = fileOf(subject, home);
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    QVERIFY(gone > 0);
    QCOMPARE(::waitpid(gone, nullptr, 0), gone);
    const QString killed = file + QStringLiteral(".saving.") + QString::number(gone) + QStringLiteral(".1");
    const QString running = file + QStringLiteral(".saving.") + QString::number(::getppid()) + QStringLiteral(".1");
    const QString other = file + QStringLiteral(".savings");
    for (const QString& name : {killed, running, other})
        QVERIFY(writeFile(name, "a secret"));
    if (subject == Subject::History) {
        // A full history, whose next event is a save of the whole file.
        QByteArray events;
        for (int i = 0; i < HistoryFile::kKept; ++i)
            events += kEvent;
        QVERIFY(writeFile(file, events));
    }

    Exercise exercise(subject, file);
    exercise.open();
    QVERIFY(exercise.write());
    QVERIFY(!QFileInfo::exists(killed));
    QVERIFY(QFileInfo::exists(running));
    QVERIFY(QFileInfo::exists(other));
}

QTEST_GUILESS_MAIN(TestFileFaults)
#include "tst_filefaults.moc"
