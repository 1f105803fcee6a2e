/*
 * Checks two conversions against each other: LongToBitText, which gives a 32-bit number as 32
 * characters of two's complement, highest bit first, and BitTextToLong, which reads such text as
 * an unsigned value. The two table-driven tests pin exact results at the edges. The last test
 * feeds the output of the first function into the second, by single bytes and as a whole.
 */
#include "address/BitText.h"

#include <QTest>

class TestBitText : public QObject
{
    Q_OBJECT

private slots:
    void longToBitText_data();
    void longToBitText();
    void bitTextToLong_data();
    void bitTextToLong();
    void piecesReadBackAsBytes();
};

namespace {
QString ones(int n)
{
    return QString(n, QLatin1Char('1'));
}
QString zeros(int n)
{
    return QString(n, QLatin1Char('0'));
}
} // namespace

void TestBitText::longToBitText_data()
{
    QTest::addColumn<qint32>("n");
    QTest::addColumn<QString>("bits");
    QTest::newRow("0") << 0 << zeros(32);
    QTest::newRow("1") << 1 << zeros(31) + QStringLiteral("1");
    QTest::newRow("5") << 5 << zeros(29) + QStringLiteral("101");
    QTest::newRow("256") << 256 << zeros(23) + QStringLiteral("1") + zeros(8);
    QTest::newRow("largest") << 2147483647 << QStringLiteral("0") + ones(31);
    QTest::newRow("-1") << -1 << ones(32);
    QTest::newRow("-2") << -2 << ones(31) + QStringLiteral("0");
    // 5 ends in 101; inverting all its bits gives -6, hence 29 ones and then 010.
    QTest::newRow("-6") << -6 << ones(29) + QStringLiteral("010");
    QTest::newRow("-256") << -256 << ones(24) + zeros(8);
    QTest::newRow("-2147483647") << -2147483647 << QStringLiteral("1") + zeros(30) + QStringLiteral("1");
    // Its true text, so that the address 0.0.0.128 is not mistaken for 0.0.0.0.
    QTest::newRow("smallest") << qint32(-2147483647 - 1) << QStringLiteral("1") + zeros(31);
}

void TestBitText::longToBitText()
{
    QFETCH(qint32, n);
    QFETCH(QString, bits);
    QCOMPARE(LongToBitText(n), bits);
}

void TestBitText::bitTextToLong_data()
{
    QTest::addColumn<QString>("bits");
    QTest::addColumn<qint32>("value");
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("1") << QStringLiteral("1") << 1;
    QTest::newRow("00000101") << QStringLiteral("00000101") << 5;
    QTest::newRow("eight ones") << ones(8) << 255;
    QTest::newRow("thirty-one ones") << ones(31) << 2147483647;
    // The largest result is 2147483647, so one more gives 0 instead of wrapping to a negative
    // number.
    QTest::newRow("2^31 does not fit") << QStringLiteral("1") + zeros(31) << 0;
    QTest::newRow("thirty-two ones do not fit") << ones(32) << 0;
    QTest::newRow("far too large") << QStringLiteral("1") + zeros(2000) << 0;
    // The value sets the limit, not the length: these 43 characters still read as 5.
    QTest::newRow("a long run of leading zeros") << zeros(40) + QStringLiteral("101") << 5;
    QTest::newRow("other characters count as 0") << QStringLiteral("1x1") << 5;
    QTest::newRow("a non-ASCII one is no 1") << QStringLiteral("1１1") << 5;
}

void TestBitText::bitTextToLong()
{
    QFETCH(QString, bits);
    QFETCH(qint32, value);
    QCOMPARE(BitTextToLong(bits), value);
}

void TestBitText::piecesReadBackAsBytes()
{
    // A spread over the whole range, both signs and the edges: every 8-character piece is its byte, and
    // the whole text reads back as the number itself when that is not negative.
    QList<qint32> samples = {0, 1, 127, 128, 255, 256, -1, -128, -129, 2147483647, -2147483647 - 1};
    // The seed is fixed, so each run tests the same numbers, and nonzero, since these shifts and
    // XORs would turn 0 into 0 forever.
    quint32 x = 2463534242u;
    for (int i = 0; i < 5000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        samples.append(static_cast<qint32>(x));
    }
    for (const qint32 n : samples) {
        const QString bits = LongToBitText(n);
        QCOMPARE(bits.size(), 32);
        const auto u = static_cast<quint32>(n);
        // Byte 0 is the lowest and sits last in the text, at offset 24. For -129 (0xFFFFFF7F) that
        // piece is 01111111, which reads as 127.
        for (int byte = 0; byte < 4; ++byte)
            QCOMPARE(BitTextToLong(bits.mid(24 - 8 * byte, 8)), qint32((u >> (8 * byte)) & 0xFF));
        // A negative number's text starts with 1, so it reads as at least 2^31 and gives 0.
        QCOMPARE(BitTextToLong(bits), n >= 0 ? n : 0);
    }
}

QTEST_APPLESS_MAIN(TestBitText)
#include "tst_bittext.moc"
