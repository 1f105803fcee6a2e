#pragma once

#include "monitor/History.h"

#include <functional>

// The history in a file of the program's own, $XDG_STATE_HOME/Kelpmoor/Tolvane/history.log (the state
// folder defaults to ~/.local/state): one line per event, owner-only, the last 1000 events. Each event is
// written as it is recorded. A file that is a link, or not a regular file, is never followed or replaced;
// only the end of a large file is read.
class HistoryFile : public History
{
public:
    // Told once when the file cannot be read or kept, and again only after it was written in between.
    using ProblemReporter = std::function<void(const QString& message)>;

    explicit HistoryFile(QString path = defaultPath(), ProblemReporter reportProblem = {});

    void record(const QDateTime& time, Kind kind, const QString& text) override;
    QList<Event> events() const override { return m_events; }

    static QString defaultPath();
    static constexpr qsizetype kKept = 1000;

private:
    void load();
    bool write(bool whole);
    void noteWritten(bool written, const QString& reason);

    QString m_path;
    ProblemReporter m_reportProblem;
    QList<Event> m_events;
    bool m_failing = false;
};
