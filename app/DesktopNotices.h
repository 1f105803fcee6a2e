#pragma once

#include "core/UserNotices.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>

// The user's notices as desktop notifications (org.freedesktop.Notifications), with the program's icon. Where
// no notification service runs, or no session bus, nothing is shown and nothing fails. The detail's first
// sentence is a notice's summary and the rest its body. A notice that an episode is over takes the place of
// the one that told it began.
class DesktopNotices : public QObject, public UserNotices
{
    Q_OBJECT

public:
    explicit DesktopNotices(const QDBusConnection& bus = sessionBusIfRunning(), QObject* parent = nullptr);

    // The user's session bus when one runs; never one started for the asking (D-Bus would launch a bus
    // of its own under X when none is there).
    static QDBusConnection sessionBusIfRunning();

    void begin(Episode episode, const QString& detail) override;
    void end(Episode episode) override;

signals:
    // The user clicked one of our notifications: the window comes forward.
    void activationRequested();

private slots:
    void onActionInvoked(uint id, const QString& action);

private:
    void notify(Episode episode, const QString& summary, const QString& body);

    QDBusConnection m_bus;
    QSet<int> m_begun;        // episodes told and not yet over
    QHash<int, uint> m_shown; // the notification last shown for each episode
    quint64 m_asked = 0;      // counts notifications asked for, so that a late id is known for its own
    QHash<int, quint64> m_lastAsked;
};
