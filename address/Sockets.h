#pragma once

#include <QByteArray>
#include <QList>

#include <array>
#include <optional>

// The few socket-library calls that the host address lookup makes, so that a test can answer them.
class Sockets
{
public:
    using Address = std::array<quint8, 4>; // IPv4, in network order

    static constexpr quint32 NoAddress = 0xFFFFFFFFu; // inetAddr's answer for a name that is not numeric

    virtual ~Sockets() = default;

    // 0 when the library could be started with the requested version word.
    virtual int startup(quint16 versionWord) = 0;
    // Writes the local host name into buffer, NUL-terminated within length bytes.
    virtual int hostName(char* buffer, int length) = 0;
    virtual quint32 inetAddr(const QByteArray& name) = 0;
    // The name's IPv4 addresses in the resolver's order; nullopt when the name has no record. Throws
    // RuntimeError when the resolver could not answer.
    virtual std::optional<QList<Address>> hostByName(const QByteArray& name) = 0;
    virtual void unhookBlockingHook() = 0;
    virtual void cleanup() = 0;
};
