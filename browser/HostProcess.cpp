#include "browser/HostProcess.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

QByteArray procFile(qint64 pid, const QString& name)
{
    QFile file(QStringLiteral("/proc/%1/").arg(pid) + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A process's state letter ('Z' a zombie) and its parent, from /proc; state 0 once it is gone.
struct ProcessState
{
    char state = 0;
    qint64 parent = 0;
};

ProcessState stateOf(qint64 pid)
{
    const QByteArray stat = procFile(pid, QStringLiteral("stat"));
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0)
        return {};
    const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
    if (fields.size() < 2 || fields.at(0).isEmpty())
        return {};
    return {fields.at(0).at(0), fields.at(1).toLongLong()};
}

// Whether the kernel keeps each thread's list of children (/proc/PID/task/TID/children).
bool kernelListsChildren()
{
    static const bool lists = QFile::exists(QStringLiteral("/proc/self/task/%1/children").arg(::getpid()));
    return lists;
}

// The children of a process, from each of its threads' lists.
QList<qint64> listedChildren(qint64 pid)
{
    QList<qint64> found;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QByteArray& child :
             procFile(pid, QStringLiteral("task/") + task + QStringLiteral("/children")).split(' ')) {
            bool numeric = false;
            const qint64 value = child.trimmed().toLongLong(&numeric);
            if (numeric)
                found.append(value);
        }
    }
    return found;
}

// Every process's children, from every process's parent: only where the kernel keeps no lists.
QHash<qint64, QList<qint64>> childrenOfAll()
{
    QHash<qint64, QList<qint64>> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const ProcessState state = stateOf(pid);
        if (state.state != 0)
            found[state.parent].append(pid);
    }
    return found;
}

QList<qint64> childrenOf(qint64 pid)
{
    return kernelListsChildren() ? listedChildren(pid) : childrenOfAll().value(pid);
}

// A helper of the engine's, alive, and still the host's child (its number not taken by another process).
bool isLiveHelper(qint64 pid, qint64 host)
{
    const ProcessState state = stateOf(pid);
    return state.state != 0 && state.state != 'Z' && state.state != 'X' && state.parent == host &&
           procFile(pid, QStringLiteral("cmdline")).contains("QtWebEngineProcess");
}

// Chromium's log lines and the sandbox's notes: nothing a user of the program can act on.
bool isEngineNoise(const QByteArray& line)
{
    static const QRegularExpression chromiumLog(QStringLiteral("^\\[\\d+:\\d+:\\d+/\\d+\\.\\d+:[A-Z]+:"));
    static const char* const notes[] = {
        "Sandboxing disabled by user.",
        "Qt WebEngine seems to be initialized from a plugin.",
        "WebEngineContext used before QtWebEngineCore::initialize()",
        "No suitable graphics backend found",
        "This plugin does not support",
        "Fontconfig error",
        "qt.qpa.",
    };
    const QString text = QString::fromUtf8(line);
    if (chromiumLog.match(text).hasMatch())
        return true;
    for (const char* note : notes) {
        if (text.contains(QLatin1String(note)))
            return true;
    }
    return text.trimmed().isEmpty();
}

} // namespace

HostProcess::HostProcess(const QString& path, qreal ratio, HostChannel::Handler handler, QObject* parent)
    : QObject(parent), m_path(path), m_ratio(ratio), m_handler(std::move(handler))
{
}

HostProcess::~HostProcess()
{
    end();
    if (m_hostEnd >= 0)
        ::close(m_hostEnd);
}

QList<qint64> HostProcess::treeOf(qint64 root)
{
    QList<qint64> tree{root};
    if (kernelListsChildren()) {
        for (qsizetype i = 0; i < tree.size(); ++i)
            tree += listedChildren(tree.at(i));
        return tree;
    }
    const QHash<qint64, QList<qint64>> children = childrenOfAll();
    for (qsizetype i = 0; i < tree.size(); ++i)
        tree += children.value(tree.at(i));
    return tree;
}

void HostProcess::start()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        const QString why = QStringLiteral("socketpair: ") + QString::fromLocal8Bit(std::strerror(errno));
        QTimer::singleShot(0, this, [this, why] { tellLost(why); });
        return;
    }
    m_hostEnd = ends[1];
    m_channel = std::make_unique<HostChannel>(ends[0], HostSchema::From::Host, [this](HostChannel::Message& message) {
        if (!m_quiet)
            m_handler(message);
    });
    connect(m_channel.get(), &HostChannel::closed, this,
            [this] { tellLost(QStringLiteral("ページのプロセスとの接続が切れました")); });
    connect(m_channel.get(), &HostChannel::refused, this, [this](const QString& why) {
        tellLost(QStringLiteral("ページのプロセスが決まりに外れたものを送りました: ") + why);
    });

    m_process = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Drawn at the window's scale, the frames stay sharp there; the host starts again when the scale changes.
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(m_ratio));
    for (const char* name : {"QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING"})
        environment.remove(QLatin1String(name));
    m_process->setProcessEnvironment(environment);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    const int hostEnd = m_hostEnd;
    m_process->setChildProcessModifier([hostEnd] {
        // Between fork and exec: only calls that are safe there.
        if (hostEnd == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(hostEnd, 3);
        // The engine's whole tree in one group, ended together; and never outliving the window.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    m_process->setReadChannel(QProcess::StandardError);
    connect(m_process, &QProcess::readyReadStandardError, this, &HostProcess::forwardStandardError);
    connect(m_process, &QProcess::finished, this,
            [this] { tellLost(QStringLiteral("ページのプロセスが終了しました")); });
    connect(
        m_process, &QProcess::errorOccurred, this,
        [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                tellLost(QStringLiteral("ページのプロセスを開始できません: ") + m_process->errorString());
        },
        Qt::QueuedConnection); // never from inside start()
    m_process->start(m_path, {});
    ::close(m_hostEnd);
    m_hostEnd = -1;
}

qint64 HostProcess::processId() const
{
    return m_process != nullptr ? m_process->processId() : 0;
}

void HostProcess::forwardStandardError()
{
    while (m_process->canReadLine() || m_process->bytesAvailable() > 0) {
        const QByteArray line = m_process->canReadLine() ? m_process->readLine() : m_process->readAll();
        if (!isEngineNoise(line))
            std::fputs(line.constData(), stderr);
    }
}

bool HostProcess::stillWhole()
{
    const qint64 pid = processId();
    if (pid <= 0)
        return false;
    // The helpers seen last answer at once; the host's children are read only when none of them is left.
    for (const qint64 helper : std::as_const(m_helpers)) {
        if (isLiveHelper(helper, pid))
            return true;
    }
    m_helpers.clear();
    for (const qint64 child : childrenOf(pid)) {
        if (isLiveHelper(child, pid))
            m_helpers.append(child);
    }
    if (!m_helpers.isEmpty())
        m_sawHelpers = true;

    return !m_helpers.isEmpty() || !m_sawHelpers;
}

void HostProcess::tellLost(const QString& why)
{
    if (m_quiet)
        return;
    m_quiet = true;
    emit lost(why);
}

void HostProcess::end()
{
    m_quiet = true;
    // Nothing of it is handled from now on, not even what it sent before; the channel may be handling one of
    // its messages now, so it goes later.
    if (m_channel != nullptr) {
        m_channel->shut();
        m_channel.release()->deleteLater();
    }
    if (m_process == nullptr)
        return;
    m_process->disconnect(this);
    const qint64 pid = m_process->processId();
    if (pid > 0 && m_process->state() != QProcess::NotRunning) {
        // Its tree is read before it ends: the helpers it leaves are no longer its children after.
        const QList<qint64> tree = treeOf(pid);
        ::kill(-pid_t(pid), SIGKILL);
        for (const qint64 process : tree)
            ::kill(pid_t(process), SIGKILL);
        // SIGKILL ends it at once; reaped here, it leaves no zombie.
        m_process->waitForFinished(1000);
    }
    // Deleted from its own signal, a QProcess would fail: it goes later.
    m_process->deleteLater();
    m_process = nullptr;
}

void HostProcess::quit(int boundMs)
{
    if (m_channel != nullptr)
        m_channel->send(HostSchema::Quit);
    m_quiet = true;
    const auto finish = [this] {
        end();
        deleteLater();
    };
    if (m_process == nullptr || m_process->state() == QProcess::NotRunning) {
        QTimer::singleShot(0, this, finish);
        return;
    }
    connect(m_process, &QProcess::finished, this, finish);
    QTimer::singleShot(boundMs, this, finish);
}

void HostProcess::waitForEnd(int boundMs)
{
    if (m_process != nullptr && m_process->state() != QProcess::NotRunning)
        m_process->waitForFinished(boundMs);
}
