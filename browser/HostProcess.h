#pragma once

#include "browser/channel/HostChannel.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QProcess;

// The page host's process as the window runs it: started with its end of a socket pair as descriptor 3, in
// a process group of its own, never outliving the window; its standard error passed on without the engine's
// own notes; ended with its whole tree and reaped. Its channel is its own and goes with it.
class HostProcess : public QObject
{
    Q_OBJECT

public:
    // ratio: the window's scale, which the host draws at for its whole life.
    HostProcess(const QString& path, qreal ratio, HostChannel::Handler handler, QObject* parent = nullptr);
    // Ends it, if that has not happened yet.
    ~HostProcess() override;

    // Starts it; lost() tells when that fails.
    void start();
    qint64 processId() const;
    qreal ratio() const { return m_ratio; }
    // Null once it has ended.
    HostChannel* channel() const { return m_channel.get(); }

    // The engine's helpers (its zygotes, the renderers below them) are the host's children: once one was
    // seen, a host left without a live one cannot show a page again. Read from the host's own tree.
    bool stillWhole();
    // Ended with its whole tree (its group, and whatever left the group below it), SIGKILL, reaped here;
    // nothing more is heard from it.
    void end();
    // Told to quit; ended if it has not within the bound, and deleted once it has. Its end is no loss.
    void quit(int boundMs);
    // Waits up to the bound for a host told to quit to end.
    void waitForEnd(int boundMs);
    // Its last load was ended by the bound: its renderer may hang still, and a fresh page could be given
    // the same one. It is not used for the next navigation.
    void wearOut() { m_wornOut = true; }
    bool wornOut() const { return m_wornOut; }

    // The process and all below it, the process first: from the threads' lists of children where the
    // kernel keeps them, else from every process's parent.
    static QList<qint64> treeOf(qint64 root);

signals:
    // It ended, failed to start, or its channel closed or refused what it sent; why, for the error entry.
    // Once, and never after end() or quit().
    void lost(const QString& why);

private:
    void tellLost(const QString& why);
    void forwardStandardError();

    QString m_path;
    qreal m_ratio;
    HostChannel::Handler m_handler;
    QProcess* m_process = nullptr;
    std::unique_ptr<HostChannel> m_channel;
    int m_hostEnd = -1;
    QList<qint64> m_helpers; // those seen last
    bool m_sawHelpers = false;
    bool m_quiet = false; // ended or told to quit: its end is no loss
    bool m_wornOut = false;
};
