/*
 * Measures processes and threads by reading Linux's /proc. Each call takes a fresh look, and
 * processes may end while it reads; one that is gone yields empty bytes from procFile and adds
 * nothing to the figures. The process functions rest on a map from child to parent, which treeOf
 * turns round to walk downwards.
 */
#include "support/Processes.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <unistd.h>

namespace {

QByteArray procFile(qint64 pid, const QString& name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each live process's parent.
QHash<qint64, qint64> parents()
{
    QHash<qint64, qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        const QByteArray stat = numeric ? procFile(pid, QStringLiteral("stat")) : QByteArray();
        // The name in parentheses may itself hold spaces or brackets, so fields count from the
        // last ')': "42 (a b) S 7" leaves "S 7", whose second field is the parent, 7.
        if (!stat.isEmpty())
            found.insert(pid, stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong());
    }
    return found;
}

QList<qint64> treeOf(qint64 root, const QHash<qint64, qint64>& parentOf)
{
    QHash<qint64, QList<qint64>> children;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it)
        children[it.value()].append(it.key());
    QList<qint64> found{root};
    // By index, because the list grows as it is walked: each process appends its children, which
    // are visited in turn. root stays first even if it has ended.
    for (qsizetype i = 0; i < found.size(); ++i)
        found += children.value(found.at(i));
    return found;
}

} // namespace

QList<qint64> processTree(qint64 root)
{
    return treeOf(root, parents());
}

double treePssMiB(qint64 root)
{
    double kib = 0;
    for (const qint64 pid : processTree(root)) {
        for (const QByteArray& row : procFile(pid, QStringLiteral("smaps_rollup")).split('\n')) {
            // The colon keeps out rows such as Pss_Anon. "Pss: 2048 kB" adds 2048, which is 2 MiB.
            if (row.startsWith("Pss:"))
                kib += row.mid(4).trimmed().split(' ').value(0).toDouble();
        }
    }
    return kib / 1024.0;
}

QList<qint64> rendererProcesses()
{
    // Only this test's own: other tests running beside it have renderers too.
    const QHash<qint64, qint64> parentOf = parents();
    QSet<qint64> engine;
    for (const qint64 pid : treeOf(::getpid(), parentOf)) {
        if (procFile(pid, QStringLiteral("cmdline")).contains("QtWebEngineProcess"))
            engine.insert(pid);
    }
    QList<qint64> found;
    for (const qint64 pid : std::as_const(engine)) {
        // With test 10, zygote 11 and renderer 12, 11 is dropped as its parent 10 is no engine
        // process, and 12 is kept.
        if (engine.contains(parentOf.value(pid)))
            found.append(pid);
    }
    return found;
}

QHash<qint64, ThreadWakeUps> threadWakeUps(const QList<qint64>& processes)
{
    QHash<qint64, ThreadWakeUps> found;
    for (const qint64 pid : processes) {
        for (const QString& tid :
             QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString task = QStringLiteral("task/") + tid + QLatin1Char('/');
            const QByteArray status = procFile(pid, task + QStringLiteral("status"));
            if (status.isEmpty())
                continue; // ended meanwhile
            ThreadWakeUps thread;
            thread.name = QString::fromUtf8(procFile(pid, task + QStringLiteral("comm")).trimmed());
            for (const QByteArray& row : status.split('\n')) {
                // Matches the voluntary and the nonvoluntary row: 30 and 4 give 34. The counts run
                // from the thread's start, so a rate needs two calls.
                if (row.contains("ctxt_switches:"))
                    thread.count += row.mid(row.indexOf(':') + 1).trimmed().toLongLong();
            }
            found.insert(tid.toLongLong(), thread);
        }
    }
    return found;
}
