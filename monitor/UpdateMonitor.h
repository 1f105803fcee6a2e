#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "address/AddressSource.h"
#include "settings/SettingsKeys.h"

#include <QSet>

#include <memory>
#include <optional>

class BrowserControl;
class Clock;
class EventLog;
class History;
class MonitorWindow;
class SettingsStore;
class UserNotices;

// The 30-second tick that registers the machine's address again when it changed, and the confirmation of
// a registration by the check page's title. The window holds UpdateState and passes it in.
//
// Unconfirmed, the update is made again 15 and 30 minutes after the first, then after 30, 60, 120 minutes
// and so on up to a day between two updates; after 30 minutes the check page is opened every 5 minutes
// only. A registration that stood 25 days unchanged since its confirmation is made again, and so is one whose
// stored dates cannot be read.
class UpdateMonitor
{
public:
    struct Services
    {
        MonitorWindow& window;
        BrowserControl& browser;
        SettingsStore& store;
        Clock& clock;
        AddressSource& lookup;
        EventLog& log;
        UserNotices* notices = nullptr; // the user's desktop, where there is one
        History* history = nullptr;
    };

    explicit UpdateMonitor(Services services);

    // Never throws: a failure becomes the tick's error entry. The lookup may answer after this returns; the
    // rest of the tick runs then, with UpdateState as it is at that moment.
    void tmrCheck_Timer(qint32& UpdateState);
    // Throws what the browser, the window or the log throw.
    void WB_DocumentComplete(qint32& UpdateState);
    // The user asked for an update at the next tick; it is made even when the store cannot keep the marker.
    void forceUpdate() { m_forced = true; }
    // While held (a dialog runs its own event loop), a lookup's answer waits; released, the tick goes on.
    void setHeld(bool held);

    // The update this run made and the store refused to keep, until the store takes it.
    struct Registration
    {
        QString address;
        QDateTime time;
        int retries = 0;
    };
    const std::optional<Registration>& unsaved() const { return m_unsaved; }

    // What the user is shown as the state now.
    struct Status
    {
        QString registered;         // the address registered last
        QDateTime lastUpdate;       // invalid: none yet
        QDateTime lastConfirmation; // invalid: none yet
        QDateTime nextRetry;        // invalid: no confirmation awaited
        QString shownTitle;         // while unconfirmed: the check page's title last seen
    };
    Status status(qint32 UpdateState);

    // The time from one update to the next while no confirmation comes, after `retries` retries.
    static qint64 retrySeconds(int retries);

private:
    enum class Reason { AddressChanged, Forced, KeepAlive, UnreadableDate, Retry };

    void applyLookup(qint32& UpdateState, const AddressSource::Outcome& outcome);
    void makeUpdate(qint32& UpdateState, const QString& address, quint8& StepMarker, Reason reason, int retries);
    void save(const Registration& registration);
    void noteAddress(bool found);
    QString storedUpTimeText();
    QDateTime storedUpdateTime(const QDateTime& now);
    QDateTime firstSeen(const QString& upTime, const QDateTime& now);
    std::optional<QDateTime> storedConfirmation();
    std::optional<Reason> keepAliveDue(const QDateTime& now);
    void noteUnreadableDate(Settings::Key key);
    int storedRetries();
    bool awaitingConfirmation(const QDateTime& now);
    void record(int kind, const QString& text);
    void recordError(const QString& text);

    Services m_services;
    bool m_tickRunning = false;
    bool m_firstTick = true;
    bool m_forced = false;
    std::optional<Registration> m_unsaved;
    int m_retries = 0;            // as the last update stored them
    QDateTime m_lastCheck;        // the check page's last request
    QString m_shownTitle;         // the check page's title last seen while unconfirmed
    QString m_futureUpTime;       // an UpTime found later than now ...
    QDateTime m_futureUpTimeSeen; // ... counts from the moment it was first seen
    QDateTime m_addressMissingSince;
    QString m_lastError;             // recorded in the history once while it repeats
    QSet<QString> m_unreadableDates; // keys whose date could not be read, told once a run
    bool m_unconfirmedNoticed = false;
    bool m_addressNoticed = false;
    bool m_settingsNoticed = false;
    // A lookup that answers after the monitor is gone finds this expired.
    struct HeldOutcome
    {
        qint32* state;
        AddressSource::Outcome outcome;
    };
    bool m_held = false;
    std::optional<HeldOutcome> m_heldOutcome;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
