#pragma once

#include <QHash>
#include <QString>

// Reads the INI text that QSettings writes: "[group]" lines and "key=value" lines, values with QSettings'
// quoting and backslash escapes. A value a hand edit left with unquoted commas reads with its parts joined
// by ",", as written.
namespace IniText {
// "group/key" to the value's text.
QHash<QString, QString> parse(const QString& text);
} // namespace IniText
