/*
 * Checks the two conversions between settings text and date: textToDate with texts it must read
 * and texts it must refuse, then dateToText by reading its output back. The day taken as today is
 * passed in, so results do not depend on when the tests run.
 */
#include "core/RuntimeError.h"
#include "settings/DateText.h"

#include <QTest>

class TestDateText : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void writtenTextReadsBackToTheSecond();
};

namespace {
// Gives the year to texts without one: "12/24" becomes 24 December 2026.
const QDate kToday(2026, 12, 18);
}

void TestDateText::reads_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("full form") << QStringLiteral("2026/12/18 9:53:11") << QDateTime(kToday, QTime(9, 53, 11));
    QTest::newRow("leading zeros") << QStringLiteral("2026/01/05 09:03:01")
                                   << QDateTime(QDate(2026, 1, 5), QTime(9, 3, 1));
    QTest::newRow("date alone is midnight")
        << QStringLiteral("2025/2/28") << QDateTime(QDate(2025, 2, 28), QTime(0, 0));
    QTest::newRow("the default 1/1") << QStringLiteral("1/1") << QDateTime(QDate(2026, 1, 1), QTime(0, 0));
    QTest::newRow("month and day") << QStringLiteral("12/24") << QDateTime(QDate(2026, 12, 24), QTime(0, 0));
}

void TestDateText::reads()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    QCOMPARE(textToDate(text, kToday), expected);
}

void TestDateText::refuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("a word") << QStringLiteral("yesterday");
    QTest::newRow("no such day") << QStringLiteral("2026/2/30 1:00:00");
    // Month comes first, so this is not read as 13 January.
    QTest::newRow("no such month") << QStringLiteral("13/1");
    QTest::newRow("no such hour") << QStringLiteral("2026/12/18 24:00:00");
    QTest::newRow("ISO form") << QStringLiteral("2026-12-18T09:53:11");
    QTest::newRow("trailing space") << QStringLiteral("1/1 ");
    QTest::newRow("minutes without seconds") << QStringLiteral("2026/12/18 9:53");
    // Unicode counts these as digits, so a check by character class alone would let them through.
    QTest::newRow("full-width digits") << QStringLiteral("１/１");
}

void TestDateText::refuses()
{
    QFETCH(QString, text);
    try {
        textToDate(text, kToday);
        // Reached only if nothing was thrown; QFAIL then returns from the test.
        QFAIL("the text was taken for a date");
    } catch (const RuntimeError& error) {
        QCOMPARE(error.number(), 13);
        QCOMPARE(error.description(), QStringLiteral("Type mismatch"));
    }
}

void TestDateText::writtenTextReadsBackToTheSecond()
{
    QDateTime t(QDate(2026, 1, 1), QTime(0, 0, 0));
    for (int i = 0; i < 2000; ++i) {
        // 15887 s is 4 h 24 min 47 s. The 2000 steps cover about 367 days and so run past the end
        // of 2026, where the year must come from the text and not from kToday.
        t = t.addSecs(15887); // walks through every hour, minute and second pattern
        // Compared as the wall clock reads, so that an hour a clock change repeats cannot count.
        const QDateTime back = textToDate(dateToText(t), kToday);
        QCOMPARE(back.date(), t.date());
        QCOMPARE(back.time(), t.time());
    }
    // The round trip alone would also accept a padded hour, since both forms can be read; this
    // fixes the exact text.
    QCOMPARE(dateToText(QDateTime(kToday, QTime(9, 53, 11))), QStringLiteral("2026/12/18 9:53:11"));
}

QTEST_APPLESS_MAIN(TestDateText)
#include "tst_datetext.moc"
