#include "monitor/UpdateMonitor.h"

#include "address/AddressSource.h"
#include "browser/BrowserControl.h"
#include "core/Clock.h"
#include "core/EventLog.h"
#include "core/FailureReport.h"
#include "core/RuntimeError.h"
#include "core/UserNotices.h"
#include "monitor/History.h"
#include "monitor/MonitorWindow.h"
#include "monitor/UpdateState.h"
#include "settings/DateText.h"
#include "settings/SettingsKeys.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <exception>
#include <utility>

namespace {

constexpr int kTallHeightTwips = 4200;
constexpr qint64 kConfirmationSeconds = 15 * qint64(60);
constexpr qint64 kLongestRetrySeconds = 24 * qint64(3600);
// Unconfirmed after two retries (30 minutes), the check page is asked for this often, not at every tick.
constexpr qint64 kSlowCheckSeconds = 5 * qint64(60);
constexpr int kSlowCheckRetries = 2;
// Some providers delete a host that saw no update for 30 days.
constexpr qint64 kKeepAliveSeconds = 25 * qint64(86400);
constexpr qint64 kAddressMissingSeconds = 10 * qint64(60);
constexpr qsizetype kLongestTitleShown = 80;

// The deadline is plain wall-clock arithmetic: local date and time taken as they read, with no zone.
QDateTime wallClock(const QDateTime& local)
{
    return QDateTime(local.date(), local.time(), QTimeZone::utc());
}

// The text as a date, or nothing when it is not one.
std::optional<QDateTime> dateOf(const QString& text, const QDate& today)
{
    try {
        return textToDate(text, today);
    } catch (const RuntimeError&) {
        return std::nullopt;
    }
}

QString shortened(const QString& text)
{
    return text.size() > kLongestTitleShown ? text.left(kLongestTitleShown) + QStringLiteral("…") : text;
}

} // namespace

UpdateMonitor::UpdateMonitor(Services services) : m_services(services) {}

qint64 UpdateMonitor::retrySeconds(int retries)
{
    qint64 seconds = kConfirmationSeconds;
    for (int i = 1; i < retries && seconds < kLongestRetrySeconds; ++i)
        seconds *= 2;
    return std::min(seconds, kLongestRetrySeconds);
}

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
        if (outcome.failure) {
            noteAddress(false);
            std::rethrow_exception(outcome.failure);
        }
        // No address to act on yet (the address URL has not answered well), and no failure to report: the
        // tick does nothing.
        if (!outcome.address) {
            noteAddress(false);
            return;
        }
        const QString address = *outcome.address;
        noteAddress(!address.isEmpty() && outcome.current);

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
        if (registered != address || m_forced) {
            m_firstTick = false; // an update of this run takes the place of the one the last run waited for
            const bool forced = m_forced || registered == QLatin1String(Settings::ForceUpdateMarker);
            makeUpdate(UpdateState, address, StepMarker, forced ? Reason::Forced : Reason::AddressChanged, 0);
            m_lastError.clear();
            return;
        }
        const QDateTime now = m_services.clock.now();
        // Looked at on the first tick that gets this far: one whose lookup or whose reading failed has not.
        if (m_firstTick) {
            const bool resume = UpdateState == StateIdle && awaitingConfirmation(now);
            m_firstTick = false;
            if (resume) {
                // The confirmation the last run waited for is waited for again, on the same schedule.
                m_services.browser.setBrowserVisible(true);
                m_services.window.setOuterHeightTwips(kTallHeightTwips);
                UpdateState = StateChecking;
            }
        }
        if (UpdateState == StateIdle) {
            if (const std::optional<Reason> due = keepAliveDue(now))
                makeUpdate(UpdateState, address, StepMarker, *due, 0);
            m_lastError.clear();
            return;
        }
        if (UpdateState != StateChecking) {
            m_lastError.clear();
            return;
        }
        const QDateTime updated = storedUpdateTime(now);
        m_retries = kept ? kept->retries : storedRetries();
        const QDateTime deadline = wallClock(updated).addSecs(retrySeconds(m_retries));
        if (deadline > wallClock(now)) {
            const bool slow = m_retries >= kSlowCheckRetries && m_lastCheck.isValid() &&
                              wallClock(m_lastCheck) <= wallClock(now) &&
                              wallClock(m_lastCheck).addSecs(kSlowCheckSeconds) > wallClock(now);
            if (!slow) {
                m_services.browser.Navigate2(m_services.window.checkUrlText());
                m_lastCheck = now;
            }
            m_lastError.clear();
            return;
        }
        makeUpdate(UpdateState, address, StepMarker, Reason::Retry, m_retries + 1);
        m_lastError.clear();
    } catch (...) {
        const QString entry = QStringLiteral("tmrCheck_Timer_Error(") + QString::number(StepMarker) +
                              QStringLiteral(")=") + currentError().text();
        reportFailure(m_services.log, entry);
        recordError(entry);
    }
}

void UpdateMonitor::makeUpdate(qint32& UpdateState, const QString& address, quint8& StepMarker, Reason reason,
                               int retries)
{
    StepMarker = 30;
    // The state changes before the request, since the page's completion acts on the state it finds; the
    // browser is shown before the height changes, since a hidden browser keeps the window compact.
    UpdateState = StateUpdating;
    m_services.browser.setBrowserVisible(true);
    m_services.window.setOuterHeightTwips(kTallHeightTwips);
    m_services.browser.Navigate2(m_services.window.updateUrlText());
    const Registration registration{address, m_services.clock.now(), retries};
    m_forced = false;
    m_retries = retries;
    m_lastCheck = QDateTime();
    m_futureUpTime.clear();

    const QString next = dateToText(registration.time.addSecs(retrySeconds(retries)));
    QString what;
    switch (reason) {
    case Reason::AddressChanged:
        what = QStringLiteral("アドレスが変わったので更新しました。");
        break;
    case Reason::Forced:
        what = QStringLiteral("指示により更新しました。");
        break;
    case Reason::KeepAlive:
        what = QStringLiteral("25日間変わらないので、登録を保つために更新しました。");
        break;
    case Reason::UnreadableDate:
        what = QStringLiteral("保存された日時を読めないので、登録を保つために更新しました。");
        break;
    case Reason::Retry:
        what = QStringLiteral("確認できないので、もう一度更新しました (再試行 ") + QString::number(retries) +
               QStringLiteral(" 回目)。");
        break;
    }
    record(int(reason == Reason::Retry ? History::Kind::Retry : History::Kind::Update),
           what + QStringLiteral(" IP=") + address + QStringLiteral(" 確認がなければ次の更新: ") + next);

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
    try {
        Settings::write(m_services.store, Settings::Key::IPAddress, registration.address);
        Settings::write(m_services.store, Settings::Key::UpTime, dateToText(registration.time));
        Settings::write(m_services.store, Settings::Key::Retries, QString::number(registration.retries));
    } catch (...) {
        if (!m_settingsNoticed && m_services.notices) {
            m_settingsNoticed = true;
            m_services.notices->begin(UserNotices::Episode::SettingsUnkept,
                                      QStringLiteral("設定を保存できません。更新の記録が次の起動まで残りません。"));
        }
        throw;
    }
    if (m_settingsNoticed && m_services.notices) {
        m_settingsNoticed = false;
        m_services.notices->end(UserNotices::Episode::SettingsUnkept);
    }
}

void UpdateMonitor::noteAddress(bool found)
{
    const QDateTime now = m_services.clock.now();
    if (found) {
        m_addressMissingSince = QDateTime();
        if (m_addressNoticed) {
            if (m_services.notices)
                m_services.notices->end(UserNotices::Episode::AddressMissing);
            record(int(History::Kind::Recovery), QStringLiteral("このコンピューターのアドレスがまた見つかりました。"));
        }
        m_addressNoticed = false;
        return;
    }
    if (!m_addressMissingSince.isValid() || wallClock(now) < wallClock(m_addressMissingSince))
        m_addressMissingSince = now;
    if (!m_addressNoticed && wallClock(m_addressMissingSince).addSecs(kAddressMissingSeconds) <= wallClock(now)) {
        m_addressNoticed = true;
        const QString what = QStringLiteral("このコンピューターのアドレスが10分間見つかりません。");
        if (m_services.notices)
            m_services.notices->begin(UserNotices::Episode::AddressMissing, what);
        record(int(History::Kind::Error), what);
    }
}

QString UpdateMonitor::storedUpTimeText()
{
    return m_unsaved ? dateToText(m_unsaved->time) : Settings::read(m_services.store, Settings::Key::UpTime);
}

QDateTime UpdateMonitor::storedUpdateTime(const QDateTime& now)
{
    const QString text = storedUpTimeText();
    QDateTime updated = textToDate(text, now.date());
    if (wallClock(updated) <= wallClock(now))
        return updated;
    // After the clock went back, an update time still ahead counts from when it was first seen so, in this
    // run or an earlier one.
    if (m_futureUpTime != text || !m_futureUpTimeSeen.isValid() || wallClock(m_futureUpTimeSeen) > wallClock(now)) {
        m_futureUpTime = text;
        m_futureUpTimeSeen = firstSeen(text, now);
    }
    return m_futureUpTimeSeen;
}

QDateTime UpdateMonitor::firstSeen(const QString& upTime, const QDateTime& now)
{
    static const QRegularExpression kept(QStringLiteral("^(.+) \\((.+)\\)$"));
    const QRegularExpressionMatch seen = kept.match(Settings::read(m_services.store, Settings::Key::UpTimeSeen));
    if (seen.hasMatch() && seen.captured(2) == upTime) {
        const std::optional<QDateTime> when = dateOf(seen.captured(1), now.date());
        if (when && wallClock(*when) <= wallClock(now))
            return *when;
    }
    try {
        Settings::write(m_services.store, Settings::Key::UpTimeSeen,
                        dateToText(now) + QStringLiteral(" (") + upTime + QLatin1Char(')'));
    } catch (...) {
        // Counted from now in this run at least; a store that refuses its values is told by the update.
    }
    return now;
}

std::optional<QDateTime> UpdateMonitor::storedConfirmation()
{
    const QString text = Settings::read(m_services.store, Settings::Key::Confirmed);
    if (text.isEmpty())
        return std::nullopt;
    return textToDate(text, m_services.clock.now().date());
}

std::optional<UpdateMonitor::Reason> UpdateMonitor::keepAliveDue(const QDateTime& now)
{
    // Only after an update of this version (one that stored Retries, or its confirmation): with nothing of
    // the kind stored, an unchanged address does nothing, as it always has. A stored date that cannot be
    // read counts as long ago: the registration is made again at once, not left to a provider that deletes
    // a host after a month.
    const QString confirmedText = Settings::read(m_services.store, Settings::Key::Confirmed);
    if (confirmedText.isEmpty() && Settings::read(m_services.store, Settings::Key::Retries).isEmpty())
        return std::nullopt;
    const std::optional<QDateTime> confirmed = dateOf(confirmedText, now.date());
    if (!confirmedText.isEmpty() && !confirmed) {
        noteUnreadableDate(Settings::Key::Confirmed);
        return Reason::UnreadableDate;
    }
    if (!dateOf(storedUpTimeText(), now.date())) {
        noteUnreadableDate(Settings::Key::UpTime);
        return Reason::UnreadableDate;
    }
    if (!confirmed)
        return std::nullopt; // no keep-alive before the first confirmation
    const QDateTime updated = storedUpdateTime(now);
    if (wallClock(*confirmed) >= wallClock(updated) && wallClock(updated).addSecs(kKeepAliveSeconds) <= wallClock(now))
        return Reason::KeepAlive;
    return std::nullopt;
}

void UpdateMonitor::noteUnreadableDate(Settings::Key key)
{
    // One entry for it in a run, however often it is met.
    const QString name = Settings::keyName(key);
    if (m_unreadableDates.contains(name))
        return;
    m_unreadableDates.insert(name);
    const QString entry = QStringLiteral("Tolvane 保存された日時を読めないので、ずっと前のこととして扱います: ") + name;
    reportFailure(m_services.log, entry);
    recordError(entry);
}

int UpdateMonitor::storedRetries()
{
    bool ok = false;
    const int retries = Settings::read(m_services.store, Settings::Key::Retries).toInt(&ok);
    return ok && retries > 0 ? std::min(retries, 1000) : 0;
}

bool UpdateMonitor::awaitingConfirmation(const QDateTime& now)
{
    // Only an update this version made says whether its confirmation came.
    if (Settings::read(m_services.store, Settings::Key::Retries).isEmpty())
        return false;
    // An update time that cannot be read is the keep-alive's, which makes the update again.
    const std::optional<QDateTime> updated =
        dateOf(Settings::read(m_services.store, Settings::Key::UpTime), now.date());
    if (!updated)
        return false;
    const QString confirmedText = Settings::read(m_services.store, Settings::Key::Confirmed);
    if (confirmedText.isEmpty())
        return true;
    const std::optional<QDateTime> confirmed = dateOf(confirmedText, now.date());
    if (!confirmed) {
        // Long ago, so before that update: its confirmation is awaited.
        noteUnreadableDate(Settings::Key::Confirmed);
        return true;
    }
    return wallClock(*confirmed) < wallClock(*updated);
}

void UpdateMonitor::record(int kind, const QString& text)
{
    if (m_services.history)
        m_services.history->record(m_services.clock.now(), History::Kind(kind), text);
}

void UpdateMonitor::recordError(const QString& text)
{
    // The same failure tick after tick is one event.
    if (text == m_lastError)
        return;
    m_lastError = text;
    record(int(History::Kind::Error), text);
}

void UpdateMonitor::WB_DocumentComplete(qint32& UpdateState)
{
    if (UpdateState == StateUpdating) {
        // Whatever finished loading, the update page has been answered.
        UpdateState = StateChecking;
        // ... but when no server answered it, the request never reached the provider.
        const QString failure = m_services.browser.loadFailure();
        if (!failure.isEmpty()) {
            const QString entry =
                QStringLiteral("Tolvane クイックアップデートのページから応答がありません。 理由=") + failure;
            reportFailure(m_services.log, entry);
            recordError(entry);
        }
        return;
    }
    if (UpdateState != StateChecking)
        return;
    const QString expected = m_services.window.checkTitleText();
    const QString shown = m_services.browser.LocationName();
    if (shown != expected) {
        m_shownTitle = shown;
        if (m_retries >= 2 && !m_unconfirmedNoticed && m_services.notices) {
            m_unconfirmedNoticed = true;
            m_services.notices->begin(
                UserNotices::Episode::Unconfirmed,
                QStringLiteral("クイックアップデートを確認できません。チェックページのタイトルは「") +
                    shortened(shown) + QStringLiteral("」、待っているタイトルは「") + shortened(expected) +
                    QStringLiteral("」です。"));
        }
        return;
    }
    // The state changes first, so the confirmation stands even when its entry cannot be written.
    UpdateState = StateIdle;
    m_shownTitle.clear();
    m_retries = 0;
    std::exception_ptr logFailure;
    try {
        m_services.log.LogEvent(QStringLiteral("Tolvane クイックアップデートの確認をしました。"),
                                EventLog::Information);
    } catch (...) {
        logFailure = std::current_exception();
    }
    if (m_unconfirmedNoticed && m_services.notices)
        m_services.notices->end(UserNotices::Episode::Unconfirmed);
    m_unconfirmedNoticed = false;
    const QDateTime now = m_services.clock.now();
    record(int(History::Kind::Confirmation), QStringLiteral("確認しました。"));
    try {
        Settings::write(m_services.store, Settings::Key::Confirmed, dateToText(now));
    } catch (...) {
        if (!logFailure)
            throw;
    }
    if (logFailure)
        std::rethrow_exception(logFailure);
}

UpdateMonitor::Status UpdateMonitor::status(qint32 UpdateState)
{
    Status status;
    const QDateTime now = m_services.clock.now();
    try {
        // What cannot be read (the store, a date) is shown as not known.
        status.registered = m_unsaved ? m_unsaved->address : Settings::read(m_services.store, Settings::Key::IPAddress);
        if (m_unsaved || !Settings::read(m_services.store, Settings::Key::Retries).isEmpty())
            status.lastUpdate = storedUpdateTime(now);
        if (const std::optional<QDateTime> confirmed = storedConfirmation())
            status.lastConfirmation = *confirmed;
        if (UpdateState == StateChecking || UpdateState == StateUpdating) {
            const int retries = m_unsaved ? m_unsaved->retries : storedRetries();
            status.nextRetry = storedUpdateTime(now).addSecs(retrySeconds(retries));
            status.shownTitle = m_shownTitle;
        }
    } catch (const RuntimeError&) {
    }
    return status;
}
