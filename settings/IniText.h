#pragma once

#include <QHash>
#include <QString>

// Reads INI text as QSettings reads it, whether QSettings wrote it or someone edited it by hand (CRLF or CR
// line ends, comments, continued lines, a byte order mark): "[group]" lines and "key=value" lines, values
// with QSettings' quoting and backslash escapes. A value a hand edit left with unquoted commas reads with
// its parts joined by ",", as written.
namespace IniText {
// "group/key" to the value's text.
QHash<QString, QString> parse(const QString& text);
} // namespace IniText
