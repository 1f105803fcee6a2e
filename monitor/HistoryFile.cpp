#include "monitor/HistoryFile.h"

#include "core/OwnFiles.h"
#include "core/ProgramIdentity.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <sys/stat.h>

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
// The last 1000 events fit in far less: a file of any size costs no more than this to start with.
constexpr qint64 kLargestRead = 1024 * 1024;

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
    case History::Kind::Recovery:
        return "recovery";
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
    // Only the end of the file: the events before the last thousand are gone at the next full write anyway.
    const Expected<QByteArray> read = OwnFiles::readLastLines(m_path, kLargestRead);
    if (!read) {
        // No history yet is no problem; another that cannot be read is told once, as its writes would be.
        if (!read.error().missing()) {
            m_failing = true;
            if (m_reportProblem)
                m_reportProblem(QStringLiteral("履歴を読めません: ") + m_path + QStringLiteral(" (") +
                                read.error().reason + QLatin1Char(')'));
        }
        return;
    }
    // From the last line back, until the events kept are found: the lines before them are never parsed.
    const QList<QByteArray> lines = read.value().split('\n');
    for (auto line = lines.crbegin(); line != lines.crend() && m_events.size() < kKept; ++line) {
        const QList<QByteArray> fields = line->split('\t');
        if (fields.size() < 3)
            continue;
        const QDateTime time = QDateTime::fromString(QString::fromUtf8(fields[0]), kTimeFormat);
        if (!time.isValid())
            continue;
        Kind kind = Kind::Error;
        for (const Kind k : {Kind::Update, Kind::Retry, Kind::Confirmation, Kind::Error, Kind::Recovery}) {
            if (fields[1] == kindName(k))
                kind = k;
        }
        m_events.append({time, kind, QString::fromUtf8(line->mid(fields[0].size() + fields[1].size() + 2))});
    }
    std::reverse(m_events.begin(), m_events.end());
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
    if (!whole) {
        const Expected<Saved> appended = OwnFiles::append(m_path, line(m_events.last()));
        noteWritten(bool(appended), appended ? QString() : appended.error().reason);
        return bool(appended);
    }
    // The file stays what it is if it is not our own (a link, a folder): the new one would take its place.
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(m_path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        noteWritten(false, QStringLiteral("通常のファイルではありません"));
        return false;
    }
    QByteArray bytes;
    for (const Event& event : std::as_const(m_events))
        bytes += line(event);
    const Expected<Saved> saved = OwnFiles::save(m_path, bytes);
    noteWritten(bool(saved), saved ? QString() : saved.error().reason);
    return bool(saved);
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
