#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "address/AddressSource.h"

#include <memory>
#include <optional>

class BrowserControl;
class Clock;
class EventLog;
class MonitorWindow;
class SettingsStore;

// The 30-second tick that registers the machine's address again when it changed, and the confirmation of
// a registration by the check page's title. The window holds UpdateState and passes it in.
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
    };

    explicit UpdateMonitor(Services services);

    // Never throws: a failure becomes the tick's error entry. The lookup may answer after this returns; the
    // rest of the tick runs then, with UpdateState as it is at that moment.
    void tmrCheck_Timer(qint32& UpdateState);
    // Throws what the browser, the window or the log throw.
    void WB_DocumentComplete(qint32& UpdateState);
    // While held (a dialog runs its own event loop), a lookup's answer waits; released, the tick goes on.
    void setHeld(bool held);

    // The update this run made and the store refused to keep, until the store takes it.
    struct Registration
    {
        QString address;
        QDateTime time;
    };
    const std::optional<Registration>& unsaved() const { return m_unsaved; }

private:
    void applyLookup(qint32& UpdateState, const AddressSource::Outcome& outcome);
    void makeUpdate(qint32& UpdateState, const QString& address, quint8& StepMarker);
    void save(const Registration& registration);

    Services m_services;
    bool m_tickRunning = false;
    std::optional<Registration> m_unsaved;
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
