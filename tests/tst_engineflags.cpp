/*
 * Table-driven checks of withEngineFeatures: each row pairs a flags string with the exact bytes
 * expected back, and one test function compares the two, needing no application object.
 */
#include "browser/engine/EngineFlags.h"

#include <QTest>

// The features the program asks of the engine join the user's own flags without replacing any of them.
class TestEngineFlags : public QObject
{
    Q_OBJECT

private slots:
    void joinsTheUsersFlags_data();
    void joinsTheUsersFlags();
};

void TestEngineFlags::joinsTheUsersFlags_data()
{
    QTest::addColumn<QByteArray>("flags");
    QTest::addColumn<QByteArray>("expected");
    // Spelled out here, so a change to the feature the function adds must be made here too.
    const QByteArray ours = QByteArrayLiteral("UseFiveMinutesThreadReclaimTime");
    QTest::newRow("none") << QByteArray() << "--enable-features=" + ours;
    QTest::newRow("blank") << QByteArray("  ") << "--enable-features=" + ours;
    // The double space and the quoted space must survive, which splitting on blanks and joining
    // again would lose.
    QTest::newRow("other flags kept as written")
        << QByteArray("--lang=ja  --proxy-server=\"http://a b\"")
        << "--lang=ja  --proxy-server=\"http://a b\" --enable-features=" + ours;
    QTest::newRow("the user's features kept")
        << QByteArray("--enable-features=A,B --lang=ja") << "--enable-features=A,B," + ours + " --lang=ja";
    // The name goes in without a comma before it, since the list has no earlier entry.
    QTest::newRow("empty list") << QByteArray("--enable-features= --lang=ja")
                                << "--enable-features=" + ours + " --lang=ja";
    QTest::newRow("of two lists the last, which the engine takes")
        << QByteArray("--enable-features=A --enable-features=B") << "--enable-features=A --enable-features=B," + ours;
    QTest::newRow("a longer switch is not the list")
        << QByteArray("--x-enable-features=A") << "--x-enable-features=A --enable-features=" + ours;
    // A feature the user disables is not enabled as well: the flags come back unchanged.
    QTest::newRow("turned off by the user") << "--disable-features=" + ours << "--disable-features=" + ours;
}

void TestEngineFlags::joinsTheUsersFlags()
{
    QFETCH(QByteArray, flags);
    QFETCH(QByteArray, expected);
    QCOMPARE(withEngineFeatures(flags), expected);
}

QTEST_APPLESS_MAIN(TestEngineFlags)
#include "tst_engineflags.moc"
