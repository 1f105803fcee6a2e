#pragma once

#include <QString>

// Bit texts of "0" and "1", most significant bit first, between an address integer and its octets.

// The 32-character two's-complement text of n.
QString LongToBitText(qint32 n);

// The text read as an unsigned binary number; any character other than "1" is a 0 bit.
// 0 when the value does not fit in 0..2147483647.
qint32 BitTextToLong(const QString& bits);
