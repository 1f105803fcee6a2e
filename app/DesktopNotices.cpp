#include "app/DesktopNotices.h"

#include "core/ProgramIdentity.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QImage>
#include <QVariantMap>

namespace {
// The program's icon as the notification's image, for a service that finds no icon of that name: run from
// the build tree, nothing is installed under the desktop's icons. Sent as the hint "image-data",
// (iiibiiay): width, height, bytes per row, alpha, bits per sample, samples per pixel, the pixels.
struct NotificationImage
{
    QImage image;
};
} // namespace
Q_DECLARE_METATYPE(NotificationImage)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const NotificationImage& notification)
{
    const QImage& image = notification.image;
    argument.beginStructure();
    argument << qint32(image.width()) << qint32(image.height()) << qint32(image.bytesPerLine()) << true << qint32(8)
             << qint32(4)
             << QByteArray(reinterpret_cast<const char*>(image.constBits()), qsizetype(image.sizeInBytes()));
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, NotificationImage& notification)
{
    qint32 width = 0;
    qint32 height = 0;
    qint32 stride = 0;
    bool alpha = false;
    qint32 bits = 0;
    qint32 channels = 0;
    QByteArray pixels;
    argument.beginStructure();
    argument >> width >> height >> stride >> alpha >> bits >> channels >> pixels;
    argument.endStructure();
    notification.image = QImage();
    // Sizes widened before they multiply: the numbers come from another process.
    if (width > 0 && height > 0 && bits == 8 && channels == 4 && qint64(stride) >= qint64(width) * 4 &&
        qint64(pixels.size()) >= qint64(stride) * height)
        notification.image =
            QImage(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride, QImage::Format_RGBA8888)
                .copy();
    return argument;
}

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// What the notice says when its caller gives no detail.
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

// Said in one line: the notice that the episode is over has nothing more to tell.
QString endSummary(UserNotices::Episode episode)
{
    switch (episode) {
    case UserNotices::Episode::Unconfirmed:
        return QStringLiteral("クイックアップデートを確認しました");
    case UserNotices::Episode::AddressMissing:
        return QStringLiteral("このコンピューターのアドレスがまた見つかりました");
    case UserNotices::Episode::SettingsUnkept:
        return QStringLiteral("設定をまた保存できるようになりました");
    case UserNotices::Episode::LoginWhileMinimised:
        return QStringLiteral("ログインの求めは終わりました");
    }
    return QString();
}

// The notice's icon, at the size the services show.
QImage programIcon()
{
    static const QImage icon =
        QImage(QStringLiteral(":/icons/tolvane-48.png")).convertToFormat(QImage::Format_RGBA8888);
    return icon;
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
    // The icons are compiled into this static library, whose resources the linker would otherwise drop.
    Q_INIT_RESOURCE(tolvane);
    qDBusRegisterMetaType<NotificationImage>();
    if (m_bus.isConnected())
        m_bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                      SLOT(onActionInvoked(uint, QString)));
}

void DesktopNotices::begin(Episode episode, const QString& detail)
{
    if (m_begun.contains(int(episode)))
        return;
    m_begun.insert(int(episode));
    // The detail's first sentence says what began, the rest why or what to do: the summary and the body, so
    // that the body does not say the summary again.
    const QString end = QStringLiteral("。");
    const qsizetype stop = detail.indexOf(end);
    if (detail.trimmed().isEmpty())
        notify(episode, beginSummary(episode), QString());
    else if (stop < 0)
        notify(episode, detail.trimmed(), QString());
    else
        notify(episode, detail.left(stop).trimmed(), detail.mid(stop + end.size()).trimmed());
}

void DesktopNotices::end(Episode episode)
{
    if (!m_begun.remove(int(episode)))
        return;
    notify(episode, endSummary(episode), QString());
}

void DesktopNotices::notify(Episode episode, const QString& summary, const QString& body)
{
    if (!m_bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QLatin1String(Identity::DesktopId));
    if (!programIcon().isNull())
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(NotificationImage{programIcon()}));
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
