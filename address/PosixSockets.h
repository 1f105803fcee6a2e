#pragma once

#include "address/Sockets.h"

// The socket calls on POSIX. There is no library to start or clean up here, so those calls succeed
// and do nothing.
class PosixSockets : public Sockets
{
public:
    int startup(quint16 versionWord) override;
    int hostName(char* buffer, int length) override;
    quint32 inetAddr(const QByteArray& name) override;
    // When the name resolves only to loopback addresses (Debian maps the host name to 127.0.1.1), the
    // addresses of the interfaces that are up stand in for them, loopback excluded, in the kernel's order.
    std::optional<QList<Address>> hostByName(const QByteArray& name) override;
    void unhookBlockingHook() override;
    void cleanup() override;
};
