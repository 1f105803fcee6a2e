#pragma once

#include <QHash>
#include <QList>
#include <QString>

// The process and its descendants alive now, the process first.
QList<qint64> processTree(qint64 root);

// The tree's proportional set size in MiB (each shared page divided among the processes that map it).
double treePssMiB(qint64 root);

// The web engine's renderer processes of this process: engine processes below it whose parent is an engine
// process too (the zygote forks them).
QList<qint64> rendererProcesses();

// Every thread of the processes by thread id: its name, and its context switches so far, voluntary or not; each
// one is a wake-up.
struct ThreadWakeUps
{
    QString name;
    qint64 count = 0;
};
QHash<qint64, ThreadWakeUps> threadWakeUps(const QList<qint64>& processes);
