/*
 * Lets tests run the program's logic without real settings, sockets, browser or window: a test
 * sets public fields to choose the answers and failures, runs the code, then reads what was
 * recorded. The store, log, browser and window can share one CallJournal, to which they append a
 * line once a call has gone through. The journal is borrowed, so it must outlive them, and a null
 * pointer turns it off. Nothing here locks, so calls and checks belong on one thread.
 */
#pragma once

// Small hand-written doubles for the platform layers; each records what was asked of it.

#include "address/AddressSource.h"
#include "address/MessageBox.h"
#include "address/Sockets.h"
#include "browser/BrowserControl.h"
#include "core/Clock.h"
#include "core/EventLog.h"
#include "core/ProgramIdentity.h"
#include "core/RuntimeError.h"
#include "core/UserNotices.h"
#include "monitor/History.h"
#include "monitor/MonitorWindow.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsStore.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>

// Everything the doubles were asked to do, in one list, so that a test can check the order across them.
struct CallJournal
{
    QStringList calls;
};

class FakeStore : public SettingsStore
{
public:
    explicit FakeStore(CallJournal* journal = nullptr) : m_journal(journal) {}

    QString GetSetting(const QString& appName, const QString& section, const QString& key,
                       const QString& defaultValue) override
    {
        // Noted before the failure check, so a read that throws still appears in reads, as does
        // one that falls back to the default.
        reads.append(key);
        if (failingReads)
            throw RuntimeError(ErrorNumber::FileAccess, QStringLiteral("the settings file cannot be read"));
        const auto it = values.constFind(path(appName, section, key));
        return it == values.cend() ? defaultValue : *it;
    }
    void SaveSetting(const QString& appName, const QString& section, const QString& key, const QString& value) override
    {
        // Thrown before the value is stored, so a failed save keeps the old value and leaves no
        // trace in writes or the journal.
        if (failingKey == key)
            throw RuntimeError(ErrorNumber::FileAccess, key);
        values.insert(path(appName, section, key), value);
        writes.append({key, value});
        if (m_journal)
            m_journal->calls.append(QStringLiteral("save ") + key);
    }

    // The section and application name this program uses are part of every key here.
    static QString path(const QString& appName, const QString& section, const QString& key)
    {
        return appName + QLatin1Char('/') + section + QLatin1Char('/') + key;
    }
    // Puts a value in place without counting as a save: writes and the journal stay untouched, and
    // failingKey is not consulted.
    void set(const QString& key, const QString& value)
    {
        values.insert(path(Identity::companyName(), Identity::applicationTitle(), key), value);
    }
    // An empty optional means the key was never stored, which an empty string could not tell apart
    // from a stored empty value. A value saved under another company or title is not found either.
    std::optional<QString> stored(const QString& key) const
    {
        const auto it = values.constFind(path(Identity::companyName(), Identity::applicationTitle(), key));
        return it == values.cend() ? std::nullopt : std::optional<QString>(*it);
    }

    QHash<QString, QString> values;
    QStringList reads;
    QList<QPair<QString, QString>> writes;
    QString failingKey;
    bool failingReads = false; // the file is there and cannot be read

private:
    CallJournal* m_journal;
};

class FakeLog : public EventLog
{
public:
    explicit FakeLog(CallJournal* journal = nullptr) : m_journal(journal) {}

    void LogEvent(const QString& text, int type) override
    {
        // A failed entry reaches neither entries nor the journal. With failing false, failingType
        // picks the entries that throw: at 2, type 2 throws and type 1 is kept.
        if (failing || failingType == type)
            throw RuntimeError(5, QStringLiteral("Invalid procedure call or argument"));
        entries.append({type, text});
        if (m_journal)
            m_journal->calls.append(QStringLiteral("log ") + QString::number(type));
    }

    QList<QPair<int, QString>> entries;
    bool failing = false;
    int failingType = 0; // fail only entries of this type

private:
    CallJournal* m_journal;
};

class FakeClock : public Clock
{
public:
    // Time stands still until the test assigns current.
    QDateTime now() const override { return current; }
    QDateTime current = QDateTime(QDate(2026, 12, 18), QTime(9, 53, 11));
};

class FakeBrowser : public BrowserControl
{
public:
    explicit FakeBrowser(CallJournal* journal = nullptr) : m_journal(journal) {}

    void Navigate2(const QString& address) override
    {
        // A refused navigation is not added to requested. An accepted one leaves title and failure
        // as they are; the test sets them to act out the load's result.
        if (failNavigate)
            throw RuntimeError(-2147467259, QStringLiteral("Automation error"));
        requested.append(address);
        if (m_journal)
            m_journal->calls.append(QStringLiteral("navigate ") + address);
    }
    QString LocationName() const override { return title; }
    QString loadFailure() const override { return failure; }
    void setBrowserVisible(bool visible) override
    {
        shown = visible;
        if (m_journal)
            m_journal->calls.append(QStringLiteral("visible ") +
                                    (visible ? QStringLiteral("true") : QStringLiteral("false")));
    }

    QStringList requested;
    QString title;
    QString failure; // why the last completed load got no answer
    bool shown = false;
    bool failNavigate = false;

private:
    CallJournal* m_journal;
};

class FakeWindow : public MonitorWindow
{
public:
    explicit FakeWindow(CallJournal* journal = nullptr) : m_journal(journal) {}

    QString updateUrlText() const override { return url; }
    QString checkTitleText() const override { return checkTitle; }
    QString checkUrlText() const override { return checkUrl; }
    void setOuterHeightTwips(int twips) override
    {
        heightTwips = twips;
        if (m_journal)
            m_journal->calls.append(QStringLiteral("height ") + QString::number(twips));
    }

    QString url = QStringLiteral("http://update.test/u");
    QString checkTitle = QStringLiteral("OK");
    QString checkUrl = QStringLiteral("http://check.test/c");
    int heightTwips = 0;

private:
    CallJournal* m_journal;
};

class FakeAddressSource : public AddressSource
{
public:
    QString LookupHostAddress() override
    {
        // Counted first, so failed lookups are included. The hook then runs before failure and
        // address are read, so whatever it changes in them takes effect in this same lookup.
        ++calls;
        if (duringLookup)
            duringLookup();
        if (failure)
            throw *failure;
        return address;
    }

    // Answers at once: done has already run when this returns true. An exception from the lookup
    // is handed over in outcome.failure, while one thrown by done itself goes to the caller, as
    // that call is outside the try.
    bool lookUp(const Done& done) override
    {
        Outcome outcome;
        try {
            outcome.address = LookupHostAddress();
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        outcome.current = !stale;
        done(outcome);
        return true;
    }

    QString address = QStringLiteral("203.0.113.5");
    bool stale = false; // the address is the last good one of a source that now fails
    std::optional<RuntimeError> failure;
    std::function<void()> duringLookup; // what a nested event loop might run meanwhile
    int calls = 0;
};

class FakeHistory : public History
{
public:
    void record(const QDateTime& time, Kind kind, const QString& text) override { kept.append({time, kind, text}); }
    QList<Event> events() const override { return kept; }
    QList<Event> kept;
};

class FakeNotices : public UserNotices
{
public:
    // Beginnings and endings go to separate lists, so their order relative to each other is not
    // kept.
    void begin(Episode episode, const QString& detail) override { shown.append({episode, detail}); }
    void end(Episode episode) override { ended.append(episode); }

    QList<QPair<Episode, QString>> shown;
    QList<Episode> ended;
};

class FakeMessageBox : public MessageBox
{
public:
    void showMessage(const QString& text) override { shown.append(text); }
    QStringList shown;
};

class FakeSockets : public Sockets
{
public:
    int startup(quint16 versionWord) override
    {
        ++startups;
        versions.append(versionWord);
        return startupResult;
    }
    int hostName(char* buffer, int length) override
    {
        // Copies at most length - 1 bytes and no terminating zero, so a caller reading a C string
        // must pass a zeroed buffer. With length 8, "tolvane-host" becomes "tolvane".
        const QByteArray name = host.left(length - 1);
        std::copy(name.cbegin(), name.cend(), buffer);
        return 0;
    }
    quint32 inetAddr(const QByteArray& name) override
    {
        inetAddrAsked.append(name);
        return numericName ? 0x0100007Fu : NoAddress;
    }
    std::optional<QList<Address>> hostByName(const QByteArray& name) override
    {
        resolverAsked.append(name);
        return record;
    }
    void unhookBlockingHook() override { ++unhooks; }
    void cleanup() override { ++cleanups; }

    QByteArray host = "tolvane-host";
    bool numericName = false;
    std::optional<QList<Address>> record;
    int startupResult = 0;
    int startups = 0;
    int unhooks = 0;
    int cleanups = 0;
    QList<quint16> versions;
    QList<QByteArray> inetAddrAsked;
    QList<QByteArray> resolverAsked;
};
