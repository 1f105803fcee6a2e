#include "address/PosixSockets.h"

#include "core/RuntimeError.h"

#include <QVarLengthArray>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

bool isLoopback(const Sockets::Address& address)
{
    return address[0] == 127;
}

Sockets::Address toAddress(const void* bytes)
{
    Sockets::Address address{};
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

// The IPv4 addresses of the interfaces that are up, loopback excluded, in the kernel's order.
QList<Sockets::Address> interfaceAddresses()
{
    QList<Sockets::Address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const Sockets::Address address = toAddress(&in->sin_addr);
        if (!isLoopback(address))
            addresses.append(address);
    }
    ::freeifaddrs(list);
    return addresses;
}

} // namespace

int PosixSockets::startup(quint16 /*versionWord*/)
{
    return 0;
}

int PosixSockets::hostName(char* buffer, int length)
{
    return ::gethostname(buffer, static_cast<size_t>(length));
}

quint32 PosixSockets::inetAddr(const QByteArray& name)
{
    return ::inet_addr(name.constData());
}

std::optional<QList<Sockets::Address>> PosixSockets::hostByName(const QByteArray& name)
{
    // gethostbyname_r keeps the resolver's order, which getaddrinfo would sort by its own rules.
    QVarLengthArray<char, 2048> work(2048);
    hostent host{};
    hostent* result = nullptr;
    int hostError = 0;
    int rc = 0;
    while ((rc = ::gethostbyname_r(name.constData(), &host, work.data(), static_cast<size_t>(work.size()), &result,
                                   &hostError)) == ERANGE &&
           work.size() < (1 << 24))
        work.resize(work.size() * 2);
    if (rc != 0 || result == nullptr) {
        // Only an answer that the name has no address means "no record"; a resolver that could not answer is
        // a failure, not a change of address.
        if (hostError == TRY_AGAIN)
            throw RuntimeError(ErrorNumber::ResolverTryAgain);
        if (hostError == NO_RECOVERY)
            throw RuntimeError(ErrorNumber::ResolverNoRecovery);
        return std::nullopt;
    }

    QList<Address> addresses;
    if (result->h_addrtype == AF_INET && result->h_length == 4) {
        for (char** entry = result->h_addr_list; *entry != nullptr; ++entry)
            addresses.append(toAddress(*entry));
    }
    if (!addresses.isEmpty() && std::all_of(addresses.cbegin(), addresses.cend(), isLoopback))
        return interfaceAddresses();
    return addresses;
}

void PosixSockets::unhookBlockingHook() {}

void PosixSockets::cleanup() {}
