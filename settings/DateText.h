#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// The text form of the update time: "yyyy/M/d H:mm:ss", the same in every locale.
QString dateToText(const QDateTime& local);

// Reads "yyyy/M/d H:mm:ss", "yyyy/M/d" (midnight) or "M/d" (that day of today's year, midnight) as local
// time. Any other text throws RuntimeError 13, "Type mismatch".
QDateTime textToDate(const QString& text, const QDate& today);
