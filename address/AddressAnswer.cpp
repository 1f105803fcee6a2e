/*
 * Turns the HTTP answer of an address-echo service into an address, or into the reason it is
 * refused. The status is judged first, then the body is read as a JSON object or, failing that,
 * searched as text, and the address found is held against a table of ranges. One strict parser
 * serves both the reading and the range check, and nothing is kept between calls.
 */
#include "address/AddressAnswer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <optional>

namespace {

// The dotted text as a number, when it is four decimal octets with no leading zeros.
std::optional<quint32> parseDotted(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 value = 0;
    for (const QString& part : parts) {
        bool ok = false;
        const uint octet = part.toUInt(&ok);
        if (!ok || part.isEmpty() || part.size() > 3 || octet > 255 || (part.size() > 1 && part.startsWith(u'0')))
            return std::nullopt;
        value = value << 8 | octet;
    }
    return value;
}

bool within(quint32 address, quint32 network, int prefix)
{
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return (address & mask) == network;
}

constexpr quint32 net(quint32 a, quint32 b)
{
    return a << 24 | b << 16;
}

} // namespace

QString refusalOf(const QString& dottedAddress)
{
    const std::optional<quint32> parsed = parseDotted(dottedAddress);
    if (!parsed)
        return QStringLiteral("IPv4アドレスではありません");
    const quint32 a = *parsed;
    struct Range
    {
        quint32 network;
        int prefix;
        const char16_t* why;
    };
    // clang-format off
    static const Range kRanges[] = {
        {0xFFFFFFFFu,     32, u"ブロードキャストアドレスです"},
        {net(0, 0),        8, u"使われないアドレスです"},
        {net(10, 0),       8, u"プライベートアドレスです"},
        {net(100, 64),    10, u"キャリアグレードNATのアドレスです"},
        {net(127, 0),      8, u"ループバックアドレスです"},
        {net(169, 254),   16, u"リンクローカルアドレスです"},
        {net(172, 16),    12, u"プライベートアドレスです"},
        {net(192, 168),   16, u"プライベートアドレスです"},
        {net(224, 0),      4, u"マルチキャストアドレスです"},
        {net(240, 0),      4, u"予約済みのアドレスです"},
    };
    // clang-format on
    for (const Range& range : kRanges) {
        if (within(a, range.network, range.prefix))
            return QString::fromUtf16(range.why) + QStringLiteral(": ") + dottedAddress;
    }
    return {};
}

AddressAnswer readAddressAnswer(int status, const QByteArray& body)
{
    if (status < 200 || status > 299)
        return {{}, QStringLiteral("HTTPステータス ") + QString::number(status)};

    QString address;
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    // An object without a textual "ip" also goes to the text search below.
    if (error.error == QJsonParseError::NoError && json.isObject() && json.object().value(u"ip").isString()) {
        address = json.object().value(u"ip").toString().trimmed();
        if (!parseDotted(address))
            return {{}, QStringLiteral("応答にIPv4アドレスがありません")};
    } else {
        // Four runs of digits joined by points, not part of a longer run of digits and points.
        static const QRegularExpression kDotted(
            QStringLiteral("(?<![0-9.])[0-9]{1,3}(?:\\.[0-9]{1,3}){3}(?![0-9]|\\.[0-9])"));
        const QString text = QString::fromUtf8(body);
        for (auto it = kDotted.globalMatch(text); it.hasNext();) {
            const QString candidate = it.next().captured();
            if (parseDotted(candidate)) {
                address = candidate;
                break;
            }
        }
        if (address.isEmpty())
            return {{}, QStringLiteral("応答にIPv4アドレスがありません")};
    }
    const QString refusal = refusalOf(address);
    // A refused address is still returned beside its reason.
    return {address, refusal};
}
