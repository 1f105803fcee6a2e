#include "monitor/UpdateMonitor.h"

#include "address/AddressSource.h"
#include "browser/BrowserControl.h"
#include "core/EventLog.h"
#include "core/FailureReport.h"
#include "core/RuntimeError.h"
#include "monitor/Clock.h"
#include "monitor/MonitorWindow.h"
#include "monitor/UpdateState.h"
#include "settings/DateText.h"
#include "settings/SettingsKeys.h"

#include <QTimeZone>

namespace {

constexpr int kTallHeightTwips = 4200;
constexpr qint64 kConfirmationSeconds = 15 * qint64(60);

// The deadline is plain wall-clock arithmetic: local date and time taken as they read, with no zone.
QDateTime wallClock(const QDateTime& local)
{
    return QDateTime(local.date(), local.time(), QTimeZone::utc());
}

} // namespace

UpdateMonitor::UpdateMonitor(Services services) : m_services(services) {}

void UpdateMonitor::tmrCheck_Timer(qint32& UpdateState)
{
    // The lookup's message box runs a nested event loop, and a lookup may wait on the resolver off this
    // thread; a tick falling due meanwhile is skipped.
    if (m_tickRunning)
        return;
    m_tickRunning = true;
    qint32* state = &UpdateState;
    const std::weak_ptr<bool> alive = m_alive;
    bool started = false;
    try {
        started = m_services.lookup.lookUp([this, state, alive](const AddressSource::Outcome& outcome) {
            if (alive.expired())
                return;
            if (m_held) {
                m_heldOutcome = HeldOutcome{state, outcome};
                return;
            }
            struct Running
            {
                bool& flag;
                ~Running() { flag = false; }
            } running{m_tickRunning};
            applyLookup(*state, outcome);
        });
    } catch (...) {
        m_tickRunning = false;
        reportFailure(m_services.log, QStringLiteral("tmrCheck_Timer_Error(10)=") + currentError().text());
        return;
    }
    // An earlier lookup still runs past its bound: this tick does nothing.
    if (!started)
        m_tickRunning = false;
}

void UpdateMonitor::setHeld(bool held)
{
    m_held = held;
    if (held || !m_heldOutcome)
        return;
    const HeldOutcome kept = *m_heldOutcome;
    m_heldOutcome.reset();
    struct Running
    {
        bool& flag;
        ~Running() { flag = false; }
    } running{m_tickRunning};
    applyLookup(*kept.state, kept.outcome);
}

void UpdateMonitor::applyLookup(qint32& UpdateState, const AddressSource::Outcome& outcome)
{
    quint8 StepMarker = 0;
    try {
        StepMarker = 10;
        if (outcome.failure)
            std::rethrow_exception(outcome.failure);
        // No address to act on yet, and no failure to report: the tick does nothing.
        if (!outcome.address)
            return;
        const QString address = *outcome.address;

        StepMarker = 20;
        QString registered = Settings::read(m_services.store, Settings::Key::IPAddress);
        // An update the store refused to keep is what this run registered last: without it every tick would
        // see a changed address and ask the provider again. The store is asked to take it once more, quietly:
        // its failure was reported when the update was made. A forced update still goes ahead.
        const std::optional<Registration> kept = m_unsaved;
        if (kept && registered != QLatin1String(Settings::ForceUpdateMarker)) {
            registered = kept->address;
            try {
                save(*kept);
                m_unsaved.reset();
            } catch (...) {
            }
        }
        if (registered != address) {
            makeUpdate(UpdateState, address, StepMarker);
            return;
        }
        if (UpdateState != StateChecking)
            return;
        const QDateTime now = m_services.clock.now();
        const QDateTime updated =
            kept ? kept->time : textToDate(Settings::read(m_services.store, Settings::Key::UpTime), now.date());
        const QDateTime deadline = wallClock(updated).addSecs(kConfirmationSeconds);
        if (deadline > wallClock(now)) {
            m_services.browser.Navigate2(m_services.window.checkUrlText());
            return;
        }
        makeUpdate(UpdateState, address, StepMarker);
    } catch (...) {
        reportFailure(m_services.log, QStringLiteral("tmrCheck_Timer_Error(") + QString::number(StepMarker) +
                                          QStringLiteral(")=") + currentError().text());
    }
}

void UpdateMonitor::makeUpdate(qint32& UpdateState, const QString& address, quint8& StepMarker)
{
    StepMarker = 30;
    // The state changes before the request, since the page's completion acts on the state it finds; the
    // browser is shown before the height changes, since a hidden browser keeps the window compact.
    UpdateState = StateUpdating;
    m_services.browser.setBrowserVisible(true);
    m_services.window.setOuterHeightTwips(kTallHeightTwips);
    m_services.browser.Navigate2(m_services.window.updateUrlText());
    const Registration registration{address, m_services.clock.now()};
    try {
        save(registration);
        m_unsaved.reset();
    } catch (...) {
        m_unsaved = registration; // reported once, here, under this marker
        throw;
    }

    StepMarker = 99;
    m_services.log.LogEvent(QStringLiteral("Tolvane クイックアップデートを実行しました。 IP=") + address,
                            EventLog::Information);
}

void UpdateMonitor::save(const Registration& registration)
{
    Settings::write(m_services.store, Settings::Key::IPAddress, registration.address);
    Settings::write(m_services.store, Settings::Key::UpTime, dateToText(registration.time));
}

void UpdateMonitor::WB_DocumentComplete(qint32& UpdateState)
{
    if (UpdateState == StateUpdating) {
        // Whatever finished loading, the update page has been answered.
        UpdateState = StateChecking;
        return;
    }
    if (UpdateState != StateChecking)
        return;
    const QString expected = m_services.window.checkTitleText();
    const QString shown = m_services.browser.LocationName();
    if (shown != expected)
        return;
    // The state changes first, so the confirmation stands even when its entry cannot be written.
    UpdateState = StateIdle;
    m_services.log.LogEvent(QStringLiteral("Tolvane クイックアップデートの確認をしました。"), EventLog::Information);
}
