#pragma once

#include "address/AddressAnswer.h"
#include "address/AddressSource.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>

#include <functional>
#include <optional>

class Clock;
class EventLog;

// The address as the Internet sees it, from the address-echo URL the user named, for machines behind a
// router. With no URL set, the host lookup answers instead. The URL is asked at most once per interval,
// and at once after the network changed or the machine woke; between asks the last good answer stands,
// and until the first good answer a lookup has nothing to act on. An answer that differs from the one that
// stands is taken only once the next ask, at the next tick, gives it again: an echo that flaps changes
// nothing. The log gets one error entry when asking starts failing and one information entry when it
// answers again.
class NetworkAddressQuery : public QObject, public AddressSource
{
public:
    static constexpr int DefaultIntervalMs = 10 * 60 * 1000;
    static constexpr int AnswerBoundMs = 10000;
    // Redirects are followed within the URL's own scheme, host and port, at most this many in all.
    static constexpr int MostRedirects = 3;

    NetworkAddressQuery(AddressSource& hostLookup, std::function<QString()> url, EventLog& log, const Clock& clock,
                        int intervalMs = DefaultIntervalMs, int answerBoundMs = AnswerBoundMs);

    QString LookupHostAddress() override;
    bool lookUp(const Done& done) override;

    // The network changed or the machine woke: the URL is asked now, and not only when the interval ends.
    void askNow();

    // One GET of url, ended after boundMs, with no cookies; answered on context's thread.
    static void ask(QNetworkAccessManager& network, const QString& url, QObject* context,
                    const std::function<void(const AddressAnswer&)>& answered, int boundMs = AnswerBoundMs);

private:
    bool askDue(const QString& url) const;
    void start(const QString& url);
    void answered(const AddressAnswer& answer);

    AddressSource& m_hostLookup;
    std::function<QString()> m_url;
    EventLog& m_log;
    const Clock& m_clock;
    int m_intervalMs;
    int m_answerBoundMs;
    QNetworkAccessManager m_network;
    QDateTime m_asked; // when the last ask began
    QString m_askedUrl;
    bool m_askDue = true;
    bool m_asking = false;
    bool m_failing = false;
    std::optional<QString> m_lastGood;
    std::optional<QString> m_changed; // an answer that differs from the last good one, until the next ask
    Done m_waiting;                   // the tick that waits for the ask under way
};
