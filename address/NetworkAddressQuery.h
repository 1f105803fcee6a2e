#pragma once

#include "address/AddressAnswer.h"
#include "address/AddressSource.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QObject>

#include <functional>
#include <optional>

class EventLog;

// The address as the Internet sees it, from the address-echo URL the user named, for machines behind a
// router. With no URL set, the host lookup answers instead. The URL is asked at most once per interval,
// and at once after the network changed or the machine woke; between asks the last good answer stands,
// and until the first good answer a lookup has nothing to act on. The log gets one error entry when asking
// starts failing and one information entry when it answers again.
class NetworkAddressQuery : public QObject, public AddressSource
{
public:
    static constexpr int DefaultIntervalMs = 10 * 60 * 1000;
    static constexpr int AnswerBoundMs = 10000;

    NetworkAddressQuery(AddressSource& hostLookup, std::function<QString()> url, EventLog& log,
                        int intervalMs = DefaultIntervalMs);

    QString LookupHostAddress() override;
    bool lookUp(const Done& done) override;

    // The network changed or the machine woke: the URL is asked now, and not only when the interval ends.
    void askNow();

    // One GET of url, bounded, with no cookies; answered on context's thread.
    static void ask(QNetworkAccessManager& network, const QString& url, QObject* context,
                    const std::function<void(const AddressAnswer&)>& answered);

private:
    void start(const QString& url);
    void answered(const AddressAnswer& answer);

    AddressSource& m_hostLookup;
    std::function<QString()> m_url;
    EventLog& m_log;
    int m_intervalMs;
    QNetworkAccessManager m_network;
    QElapsedTimer m_asked; // since the last ask began
    QString m_askedUrl;
    bool m_askDue = true;
    bool m_asking = false;
    bool m_failing = false;
    std::optional<QString> m_lastGood;
    Done m_waiting; // the tick that waits for the ask under way
};
