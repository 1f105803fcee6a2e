#pragma once

#include <QObject>

// Tells when the address the Internet sees may have changed: the network's reachability or transport
// changed (where Qt has a network-information backend), or the machine woke from sleep (logind on the
// system bus, where there is one). Without either, it says nothing and reports nothing.
class NetworkChanges : public QObject
{
    Q_OBJECT

public:
    explicit NetworkChanges(QObject* parent = nullptr);

signals:
    void changed();

private slots:
    void PrepareForSleep(bool sleeping);
};
