#include "support/Processes.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <unistd.h>

QList<qint64> rendererProcesses()
{
    QHash<qint64, qint64> parents;
    QSet<qint64> engine;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        parents.insert(entry.toLongLong(), line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong());
        if (cmdline.readAll().contains("QtWebEngineProcess"))
            engine.insert(entry.toLongLong());
    }
    // Only this test's own: other tests running beside it have renderers too.
    const qint64 self = ::getpid();
    const auto ours = [&parents, self](qint64 pid) {
        for (int depth = 0; depth < 16 && pid > 1; ++depth) {
            pid = parents.value(pid);
            if (pid == self)
                return true;
        }
        return false;
    };
    QList<qint64> found;
    for (const qint64 pid : std::as_const(engine)) {
        if (engine.contains(parents.value(pid)) && ours(pid))
            found.append(pid);
    }
    return found;
}
