#include "address/HostAddressLookup.h"

#include "address/BitText.h"
#include "address/MessageBox.h"
#include "address/Sockets.h"
#include "core/RuntimeError.h"

#include <QByteArray>
#include <QStringView>

#include <cstring>

namespace {

constexpr quint16 kVersion11 = 257; // major 1 in the low byte, minor 1 in the high byte
constexpr int kHostNameLength = 256;
// Entries are 4 bytes apart and their offset is kept in 16 signed bits, as the walk always has.
constexpr int kEntryWidth = 4;
constexpr int kLargestOffset = 32767;

// The bytes in network order, so that the integer's lowest byte holds the first octet.
qint32 addressInteger(const Sockets::Address& bytes)
{
    const quint32 value =
        quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
    return static_cast<qint32>(value);
}

QString dottedText(qint32 address)
{
    const QString bits = LongToBitText(address);
    const auto octet = [&bits](qsizetype from) { return QString::number(BitTextToLong(bits.mid(from, 8))); };
    return octet(24) + QLatin1Char('.') + octet(16) + QLatin1Char('.') + octet(8) + QLatin1Char('.') + octet(0);
}

} // namespace

HostAddressLookup::HostAddressLookup(Sockets& sockets, MessageBox& messageBox)
    : m_sockets(sockets), m_messageBox(messageBox)
{
}

QString HostAddressLookup::LookupHostAddress()
{
    if (m_sockets.startup(kVersion11) != 0)
        m_messageBox.showMessage(QStringLiteral("Windows Socket初期化失敗"));
    // Every start-up is matched by one clean-up, also when the walk's limit ends the lookup early.
    struct CleanUp
    {
        Sockets& sockets;
        ~CleanUp()
        {
            sockets.unhookBlockingHook();
            sockets.cleanup();
        }
    } cleanUp{m_sockets};

    char buffer[kHostNameLength];
    std::memset(buffer, 0, sizeof buffer);
    m_sockets.hostName(buffer, kHostNameLength);
    const QByteArray name(buffer, static_cast<qsizetype>(qstrnlen(buffer, kHostNameLength)));

    if (m_sockets.inetAddr(name) != Sockets::NoAddress)
        return QString(); // the name is itself a numeric address
    const std::optional<QList<Sockets::Address>> list = m_sockets.hostByName(name);
    if (!list)
        return QString();

    QString candidate;
    qsizetype index = 0;
    while (index < list->size()) {
        candidate = dottedText(addressInteger(list->at(index)));
        if (!candidate.startsWith(QLatin1String("192.168.")))
            break;
        ++index;
        if (index * kEntryWidth > kLargestOffset)
            throw RuntimeError(ErrorNumber::Overflow);
    }
    return candidate;
}
