#include "app/DesktopNotices.h"

#include "core/ProgramIdentity.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

QString beginSummary(UserNotices::Episode episode)
{
    switch (episode) {
    case UserNotices::Episode::Unconfirmed:
        return QStringLiteral("クイックアップデートを確認できません");
    case UserNotices::Episode::AddressMissing:
        return QStringLiteral("アドレスが見つかりません");
    case UserNotices::Episode::SettingsUnkept:
        return QStringLiteral("設定を保存できません");
    case UserNotices::Episode::LoginWhileMinimised:
        return QStringLiteral("ログインを求められています");
    }
    return QString();
}

QString endSummary(UserNotices::Episode episode)
{
    switch (episode) {
    case UserNotices::Episode::Unconfirmed:
        return QStringLiteral("確認しました");
    case UserNotices::Episode::AddressMissing:
        return QStringLiteral("アドレスが見つかりました");
    case UserNotices::Episode::SettingsUnkept:
        return QStringLiteral("設定を保存しました");
    case UserNotices::Episode::LoginWhileMinimised:
        return QStringLiteral("ログインの求めは終わりました");
    }
    return QString();
}

QString endBody(UserNotices::Episode episode)
{
    switch (episode) {
    case UserNotices::Episode::Unconfirmed:
        return QStringLiteral("クイックアップデートの確認ができました。");
    case UserNotices::Episode::AddressMissing:
        return QStringLiteral("このコンピューターのアドレスがまた見つかりました。");
    case UserNotices::Episode::SettingsUnkept:
        return QStringLiteral("設定をまた保存できるようになりました。");
    case UserNotices::Episode::LoginWhileMinimised:
        return QString();
    }
    return QString();
}

} // namespace

QDBusConnection DesktopNotices::sessionBusIfRunning()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus"))))
        return QDBusConnection(QStringLiteral("no session bus"));
    return QDBusConnection::sessionBus();
}

DesktopNotices::DesktopNotices(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    if (m_bus.isConnected())
        m_bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString)));
}

void DesktopNotices::begin(Episode episode, const QString& detail)
{
    if (m_begun.contains(int(episode)))
        return;
    m_begun.insert(int(episode));
    notify(episode, beginSummary(episode), detail);
}

void DesktopNotices::end(Episode episode)
{
    if (!m_begun.remove(int(episode)))
        return;
    notify(episode, endSummary(episode), endBody(episode));
}

void DesktopNotices::notify(Episode episode, const QString& summary, const QString& body)
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QLatin1String(Identity::DesktopId));
    call << Identity::applicationTitle() << m_shown.value(int(episode), 0u) << QLatin1String(Identity::DesktopId)
         << summary << body << QStringList{QStringLiteral("default"), QStringLiteral("開く")} << hints << qint32(-1);
    // Asked without waiting: a service that is slow or missing holds nothing up, and its error is not ours.
    const quint64 asked = ++m_asked;
    m_lastAsked.insert(int(episode), asked);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, episode, asked](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        if (!reply.isError() && m_lastAsked.value(int(episode)) == asked)
            m_shown.insert(int(episode), reply.value());
        w->deleteLater();
    });
}

void DesktopNotices::onActionInvoked(uint id, const QString& action)
{
    if (action != QLatin1String("default"))
        return;
    for (const uint shown : std::as_const(m_shown)) {
        if (shown == id) {
            emit activationRequested();
            return;
        }
    }
}
