#include "address/NetworkAddressQuery.h"

#include "core/EventLog.h"
#include "core/FailureReport.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

constexpr qint64 kLargestBody = 64 * 1024;

// Never the URL: it may hold the user's name and password for the service.
QString networkReason(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("接続を拒否されました");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("ホスト名を解決できません");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLSの接続に失敗しました");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("サーバーが接続を閉じました");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("HTTPかHTTPSのURLではありません");
    default:
        return QStringLiteral("通信エラー ") + QString::number(int(error));
    }
}

} // namespace

NetworkAddressQuery::NetworkAddressQuery(AddressSource& hostLookup, std::function<QString()> url, EventLog& log,
                                         int intervalMs)
    : m_hostLookup(hostLookup), m_url(std::move(url)), m_log(log), m_intervalMs(intervalMs)
{
}

QString NetworkAddressQuery::LookupHostAddress()
{
    return m_url().isEmpty() ? m_hostLookup.LookupHostAddress() : m_lastGood.value_or(QString());
}

bool NetworkAddressQuery::lookUp(const Done& done)
{
    const QString url = m_url();
    if (url.isEmpty())
        return m_hostLookup.lookUp(done);
    if (m_asking) {
        // An ask the network's change started: the tick takes its answer.
        if (m_waiting)
            return false;
        m_waiting = done;
        return true;
    }
    if (m_askDue || url != m_askedUrl || !m_asked.isValid() || m_asked.hasExpired(m_intervalMs)) {
        m_waiting = done;
        start(url);
        return true;
    }
    done(Outcome{m_lastGood, {}, !m_failing});
    return true;
}

void NetworkAddressQuery::askNow()
{
    m_askDue = true;
    const QString url = m_url();
    if (!url.isEmpty() && !m_asking)
        start(url);
}

void NetworkAddressQuery::start(const QString& url)
{
    m_asking = true;
    m_askDue = false;
    m_askedUrl = url;
    m_asked.start();
    ask(m_network, url, this, [this](const AddressAnswer& answer) { answered(answer); });
}

void NetworkAddressQuery::answered(const AddressAnswer& answer)
{
    m_asking = false;
    if (answer.accepted()) {
        m_lastGood = answer.address;
        if (m_failing) {
            m_failing = false;
            try {
                m_log.LogEvent(QStringLiteral("Tolvane 外部から見たアドレスを再び確認できました。 IP=") +
                                   answer.address,
                               EventLog::Information);
            } catch (...) {
            }
        }
    } else if (!m_failing) {
        m_failing = true;
        reportFailure(m_log, QStringLiteral("Tolvane 外部から見たアドレスを確認できません: ") + answer.refusal);
    }
    if (m_waiting) {
        const Done done = std::move(m_waiting);
        m_waiting = nullptr;
        done(Outcome{m_lastGood, {}, !m_failing});
    }
}

void NetworkAddressQuery::ask(QNetworkAccessManager& network, const QString& url, QObject* context,
                              const std::function<void(const AddressAnswer&)>& answered)
{
    const QUrl address(url);
    if (!address.isValid() ||
        (address.scheme() != QLatin1String("http") && address.scheme() != QLatin1String("https"))) {
        QTimer::singleShot(0, context, [answered] {
            answered({{}, QStringLiteral("HTTPかHTTPSのURLではありません")});
        });
        return;
    }
    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QString(QStringLiteral("Tolvane/") + QCoreApplication::applicationVersion()));
    // A service's cookies have no business with the address.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    QNetworkReply* reply = network.get(request);
    auto* bound = new QTimer(reply);
    bound->setSingleShot(true);
    auto timedOut = std::make_shared<bool>(false);
    QObject::connect(bound, &QTimer::timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    // A body far larger than any address answer is not read further.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > kLargestBody)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, timedOut, answered] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (*timedOut)
            return answered({{}, QString::number(AnswerBoundMs / 1000) + QStringLiteral("秒以内に応答がありません")});
        if (status == 0)
            return answered({{}, networkReason(reply->error())});
        answered(readAddressAnswer(status, reply->read(kLargestBody)));
    });
    bound->start(AnswerBoundMs);
}
