#include "address/BitText.h"

#include <cmath>
#include <cstdlib>

namespace {
const QString kZeroFill = QStringLiteral("00000000000000000000000000000000");
const QString kOneFill = QStringLiteral("11111111111111111111111111111111");
} // namespace

QString LongToBitText(qint32 n)
{
    QString digits;
    // The magnitude is taken in 64 bits so that -2147483648 gets its true text, "1" and thirty-one "0".
    qint64 magnitude = std::llabs(static_cast<qint64>(n));
    bool oneWritten = false;
    while (magnitude >= 1) {
        const bool bit = (magnitude % 2) == 1;
        magnitude /= 2;
        QChar digit;
        if (n >= 0) {
            digit = bit ? QLatin1Char('1') : QLatin1Char('0');
        } else if (!oneWritten) {
            // Two's complement: the bits up to the lowest 1 stand as they are, every higher one inverted.
            digit = bit ? QLatin1Char('1') : QLatin1Char('0');
            oneWritten = bit;
        } else {
            digit = bit ? QLatin1Char('0') : QLatin1Char('1');
        }
        digits.prepend(digit);
    }
    const QString& fill = n >= 0 ? kZeroFill : kOneFill;
    return fill.left(32 - digits.size()) + digits;
}

qint32 BitTextToLong(const QString& bits)
{
    const qsizetype length = bits.size();
    qint32 sum = 0;
    for (qsizetype i = 1; i <= length; ++i) {
        if (bits.at(i - 1) != QLatin1Char('1'))
            continue;
        if (i == length) {
            sum += 1; // the sum of the higher bits is even, so this cannot overflow
            continue;
        }
        const double total = static_cast<double>(sum) + std::pow(2.0, static_cast<double>(length - i));
        if (!(total <= 2147483647.0))
            return 0; // does not fit: the fixed fallback, whatever was summed so far
        sum = static_cast<qint32>(total);
    }
    return sum;
}
