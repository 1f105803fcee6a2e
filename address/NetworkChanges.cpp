/*
 * Joins Qt's network-information signals and the system bus's sleep signal into the single signal
 * changed. The constructor makes the connections and passes over a source that is not available,
 * so the other still works.
 */
#include "address/NetworkChanges.h"

#include <QDBusConnection>
#include <QNetworkInformation>

NetworkChanges::NetworkChanges(QObject* parent) : QObject(parent)
{
    if (QNetworkInformation::loadDefaultBackend()) {
        QNetworkInformation* information = QNetworkInformation::instance();
        connect(information, &QNetworkInformation::reachabilityChanged, this, &NetworkChanges::changed);
        connect(information, &QNetworkInformation::transportMediumChanged, this, &NetworkChanges::changed);
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(PrepareForSleep(bool)));
}

void NetworkChanges::PrepareForSleep(bool sleeping)
{
    // logind sends true before sleep and false after waking.
    if (!sleeping)
        emit changed();
}
