#include "monitor/HistoryFile.h"

#include "core/ProgramIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

const char* kindName(History::Kind kind)
{
    switch (kind) {
    case History::Kind::Update:
        return "update";
    case History::Kind::Retry:
        return "retry";
    case History::Kind::Confirmation:
        return "confirmation";
    case History::Kind::Error:
        return "error";
    }
    return "error";
}

QByteArray line(const History::Event& event)
{
    QString text = event.text;
    text.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return event.time.toString(kTimeFormat).toUtf8() + '\t' + kindName(event.kind) + '\t' + text.toUtf8() + '\n';
}

// Opened only when it is a regular file of its own, not through a link.
int openOwn(const QString& path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0)
        return -1;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if ((st.st_mode & 0777) != kOwnerOnly)
        ::fchmod(fd, kOwnerOnly);
    return fd;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

HistoryFile::HistoryFile(QString path, ProblemReporter reportProblem)
    : m_path(std::move(path)), m_reportProblem(std::move(reportProblem))
{
    load();
}

QString HistoryFile::defaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QLatin1Char('/') + Identity::companyName() + QLatin1Char('/') + Identity::applicationTitle() +
           QStringLiteral("/history.log");
}

void HistoryFile::load()
{
    const int fd = openOwn(m_path, O_RDONLY);
    if (fd < 0)
        return;
    QFile in;
    in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    const QList<QByteArray> lines = in.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        const QList<QByteArray> fields = raw.split('\t');
        if (fields.size() < 3)
            continue;
        const QDateTime time = QDateTime::fromString(QString::fromUtf8(fields[0]), kTimeFormat);
        if (!time.isValid())
            continue;
        Kind kind = Kind::Error;
        for (const Kind k : {Kind::Update, Kind::Retry, Kind::Confirmation, Kind::Error}) {
            if (fields[1] == kindName(k))
                kind = k;
        }
        m_events.append({time, kind, QString::fromUtf8(raw.mid(fields[0].size() + fields[1].size() + 2))});
    }
    if (m_events.size() > kKept)
        m_events.remove(0, m_events.size() - kKept);
}

void HistoryFile::record(const QDateTime& time, Kind kind, const QString& text)
{
    m_events.append({time, kind, text});
    // Once full, the file is written anew with the last events; until then each event is added to its end.
    const bool whole = m_events.size() > kKept;
    if (whole)
        m_events.remove(0, m_events.size() - kKept);
    write(whole);
}

bool HistoryFile::write(bool whole)
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        noteWritten(false, QStringLiteral("cannot create ") + folder);
        return false;
    }
    if (!whole) {
        const int fd = openOwn(m_path, O_WRONLY | O_APPEND | O_CREAT);
        const int error = errno;
        const bool written = fd >= 0 && writeAll(fd, line(m_events.last()));
        const int writeError = errno;
        if (fd >= 0)
            ::close(fd);
        noteWritten(written, QString::fromLocal8Bit(std::strerror(fd < 0 ? error : writeError)));
        return written;
    }
    // The file stays what it is if it is not our own; a draft then takes its place in one rename, which
    // replaces a name and never follows it.
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(m_path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        noteWritten(false, QStringLiteral("not a regular file"));
        return false;
    }
    const QString draft = m_path + QStringLiteral(".new");
    ::unlink(QFile::encodeName(draft).constData());
    const int fd = openOwn(draft, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) {
        noteWritten(false, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QByteArray bytes;
    for (const Event& event : std::as_const(m_events))
        bytes += line(event);
    const bool written = writeAll(fd, bytes);
    ::close(fd);
    if (!written || ::rename(QFile::encodeName(draft).constData(), QFile::encodeName(m_path).constData()) != 0) {
        const int error = errno;
        ::unlink(QFile::encodeName(draft).constData());
        noteWritten(false, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    noteWritten(true, QString());
    return true;
}

void HistoryFile::noteWritten(bool written, const QString& reason)
{
    if (written) {
        m_failing = false;
        return;
    }
    if (m_failing)
        return;
    m_failing = true;
    if (m_reportProblem)
        m_reportProblem(QStringLiteral("履歴を保存できません: ") + m_path + QStringLiteral(" (") + reason +
                        QLatin1Char(')'));
}
