/*
 * Answers address lookups from an echo URL and keeps the last good answer between asks; while the
 * URL is empty, the host lookup does the work. A lookup that finds an ask due starts it and is
 * answered when the reply is in, otherwise it is answered at once from what stands. Each reply
 * updates the standing address, the candidate awaiting confirmation and the failing flag before
 * the waiting lookup is called. m_asking keeps these asks to one at a time.
 */
#include "address/NetworkAddressQuery.h"

#include "core/Clock.h"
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
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("ほかのサーバーへのリダイレクトには従いません");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("リダイレクトが多すぎます");
    default:
        return QStringLiteral("通信エラー ") + QString::number(int(error));
    }
}

} // namespace

NetworkAddressQuery::NetworkAddressQuery(AddressSource& hostLookup, std::function<QString()> url, EventLog& log,
                                         const Clock& clock, int intervalMs, int answerBoundMs)
    : m_hostLookup(hostLookup), m_url(std::move(url)), m_log(log), m_clock(clock), m_intervalMs(intervalMs),
      m_answerBoundMs(answerBoundMs)
{
}

QString NetworkAddressQuery::LookupHostAddress()
{
    // Starts no ask: with a URL set, the text is empty until the first good answer.
    return m_url().isEmpty() ? m_hostLookup.LookupHostAddress() : m_lastGood.value_or(QString());
}

bool NetworkAddressQuery::lookUp(const Done& done)
{
    const QString url = m_url();
    if (url.isEmpty())
        return m_hostLookup.lookUp(done);
    // One lookup at most can wait for the ask under way; a further one gets false and its done is
    // dropped.
    if (m_asking) {
        // An ask the network's change started: the tick takes its answer.
        if (m_waiting)
            return false;
        m_waiting = done;
        return true;
    }
    if (askDue(url)) {
        m_waiting = done;
        start(url);
        return true;
    }
    // Marked as not current while asks are failing, and without an address before the first good
    // answer.
    done(Outcome{m_lastGood, {}, !m_failing});
    return true;
}

bool NetworkAddressQuery::askDue(const QString& url) const
{
    // A changed answer waits for the next ask, at the next tick; a clock set back counts as the interval over.
    const QDateTime now = m_clock.now();
    // The interval runs from the start of the last ask: with the default, one begun at 12:00 is
    // due again at 12:10. A failed ask is not repeated any sooner, unless askNow or a new URL
    // calls for it.
    return m_askDue || m_changed || url != m_askedUrl || !m_asked.isValid() || now < m_asked ||
           m_asked.msecsTo(now) >= m_intervalMs;
}

void NetworkAddressQuery::askNow()
{
    // Stays set when an ask is already running or no URL is set, so that a later lookup asks
    // again; otherwise start clears it.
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
    m_asked = m_clock.now();
    ask(
        m_network, url, this, [this](const AddressAnswer& answer) { answered(answer); }, m_answerBoundMs);
}

void NetworkAddressQuery::answered(const AddressAnswer& answer)
{
    // Cleared first, since a lookup made from done below would otherwise wait for an ask that has
    // already ended.
    m_asking = false;
    if (answer.accepted()) {
        // The first answer stands at once; a different one only when the next ask agrees with it.
        if (!m_lastGood || *m_lastGood == answer.address || m_changed == answer.address) {
            // With A standing, the answers B, B move the address to B at the second one, while B,
            // A, B leave A in place, because A clears the candidate.
            m_lastGood = answer.address;
            m_changed.reset();
        } else {
            m_changed = answer.address;
        }
        if (m_failing) {
            m_failing = false;
            // A log that throws must not keep the waiting lookup from its outcome below.
            try {
                m_log.LogEvent(QStringLiteral("Tolvane 外部から見たアドレスを再び確認できました。 IP=") +
                                   answer.address,
                               EventLog::Information);
            } catch (...) {
            }
        }
    } else {
        // The two agreeing answers must follow each other directly, so a failure between them
        // discards the candidate.
        m_changed.reset();
        if (!m_failing) {
            m_failing = true;
            reportFailure(m_log, QStringLiteral("Tolvane 外部から見たアドレスを確認できません: ") + answer.refusal);
        }
    }
    if (m_waiting) {
        const Done done = std::move(m_waiting);
        // Emptied before the call, as done may look up again and set it anew. Moving alone does
        // not guarantee an empty std::function.
        m_waiting = nullptr;
        // While a changed answer is unconfirmed, this still carries the former address, marked as
        // current.
        done(Outcome{m_lastGood, {}, !m_failing});
    }
}

void NetworkAddressQuery::ask(QNetworkAccessManager& network, const QString& url, QObject* context,
                              const std::function<void(const AddressAnswer&)>& answered, int boundMs)
{
    const QUrl address(url);
    if (!address.isValid() ||
        (address.scheme() != QLatin1String("http") && address.scheme() != QLatin1String("https"))) {
        // Put off to the event loop, so that answered does not run before ask has returned.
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
    // A cached answer could repeat the address from before a change, so the cache is neither read
    // nor filled.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // The URL is asked, not led: an answer from another server (another port of this machine included)
    // would be registered as the address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(MostRedirects);
    QNetworkReply* reply = network.get(request);
    auto* bound = new QTimer(reply);
    bound->setSingleShot(true);
    enum class Cut { No, TimedOut, TooLarge };
    // abort makes the reply emit finished, so the cause is noted before it for the handler below
    // to read. It is shared because the handlers run after this function has returned.
    auto cut = std::make_shared<Cut>(Cut::No);
    QObject::connect(bound, &QTimer::timeout, reply, [reply, cut] {
        *cut = Cut::TimedOut;
        reply->abort();
    });
    // A body far larger than any address answer is not read further.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cut] {
        // Nothing is read before the reply ends, so the bytes waiting are the whole body so far.
        if (reply->bytesAvailable() > kLargestBody) {
            *cut = Cut::TooLarge;
            reply->abort();
        }
    });
    // Tied to context, so nothing is answered once that object is gone.
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, cut, answered, boundMs] {
        // Deferred, because the reply is still emitting the signal being handled.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Rounded up to whole seconds: 1500 ms is reported as 2, 10000 ms as 10.
        if (*cut == Cut::TimedOut)
            return answered({{}, QString::number((boundMs + 999) / 1000) + QStringLiteral("秒以内に応答がありません")});
        if (*cut == Cut::TooLarge || reply->bytesAvailable() > kLargestBody)
            return answered({{}, QStringLiteral("応答が大きすぎます")});
        // Status 0 means that no HTTP answer came, so the network error is the reason. The
        // redirect errors can come with a 3xx status, which would hide the cause; other statuses,
        // such as 404, are left to readAddressAnswer.
        if (status == 0 || reply->error() == QNetworkReply::InsecureRedirectError ||
            reply->error() == QNetworkReply::TooManyRedirectsError)
            return answered({{}, networkReason(reply->error())});
        answered(readAddressAnswer(status, reply->read(kLargestBody)));
    });
    bound->start(boundMs);
}
