/*
 * Turns a local time into text and back; the patterns check only the shape, QDate and QTime the
 * ranges, and fractions of a second are lost.
 */
#include "settings/DateText.h"

#include "core/RuntimeError.h"

#include <QRegularExpression>

QString dateToText(const QDateTime& local)
{
    return local.toString(QStringLiteral("yyyy/M/d H:mm:ss"));
}

QDateTime textToDate(const QString& text, const QDate& today)
{
    static const QRegularExpression full(
        QStringLiteral("^(\\d{4})/(\\d{1,2})/(\\d{1,2})(?: (\\d{1,2}):(\\d{1,2}):(\\d{1,2}))?$"));
    static const QRegularExpression monthDay(QStringLiteral("^(\\d{1,2})/(\\d{1,2})$"));

    QDate date;
    QTime time(0, 0, 0);
    const auto number = [](const QRegularExpressionMatch& m, int group) { return m.captured(group).toInt(); };
    if (const QRegularExpressionMatch m = full.match(text); m.hasMatch()) {
        date = QDate(number(m, 1), number(m, 2), number(m, 3));
        if (m.hasCaptured(4))
            time = QTime(number(m, 4), number(m, 5), number(m, 6));
    } else if (const QRegularExpressionMatch md = monthDay.match(text); md.hasMatch()) {
        // Read on 1 January, "12/31" lands almost a year ahead, and "2/29" is valid only in a leap
        // year.
        date = QDate(today.year(), number(md, 1), number(md, 2));
    }
    // A text matching neither pattern leaves the date null, so it fails here just as "2023/2/30"
    // does.
    if (!date.isValid() || !time.isValid())
        throw RuntimeError(ErrorNumber::TypeMismatch);
    return QDateTime(date, time);
}
