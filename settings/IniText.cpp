#include "settings/IniText.h"

#include <QList>

namespace IniText {

namespace {

// Keys and group names: "%XX" and "%UXXXX" stand for characters QSettings would not write as they are.
QString unescapeKey(const QString& raw)
{
    QString key;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar ch = raw.at(i);
        if (ch == QLatin1Char('%')) {
            const bool wide = raw.mid(i + 1, 1) == QLatin1String("U");
            const qsizetype digits = wide ? 4 : 2;
            bool ok = false;
            const uint code = raw.mid(i + (wide ? 2 : 1), digits).toUInt(&ok, 16);
            if (ok && raw.size() >= i + (wide ? 2 : 1) + digits) {
                key += QChar(char16_t(code));
                i += (wide ? 1 : 0) + digits;
                continue;
            }
        }
        key += ch;
    }
    return key.trimmed();
}

bool isSpace(QChar ch)
{
    return ch == QLatin1Char(' ') || ch == QLatin1Char('\t');
}

QString unescapeValue(const QString& raw)
{
    QString value;
    bool quoted = false;
    qsizetype i = 0;
    while (i < raw.size() && isSpace(raw.at(i)))
        ++i;
    qsizetype keepTo = 0; // spaces after the last character that counts are dropped
    for (; i < raw.size(); ++i) {
        const QChar ch = raw.at(i);
        if (ch == QLatin1Char('"')) {
            quoted = !quoted;
            keepTo = value.size();
            continue;
        }
        if (ch == QLatin1Char(';') && !quoted)
            break;
        if (ch == QLatin1Char(',') && !quoted) {
            value.truncate(keepTo);
            value += QLatin1Char(',');
            keepTo = value.size();
            while (i + 1 < raw.size() && isSpace(raw.at(i + 1)))
                ++i;
            continue;
        }
        if (ch != QLatin1Char('\\') || i + 1 >= raw.size()) {
            value += ch;
            if (quoted || !isSpace(ch))
                keepTo = value.size();
            continue;
        }
        const QChar next = raw.at(++i);
        // The C escapes of control characters: \a \b \f \n \r \t \v.
        static const QString controlLetters = QStringLiteral("abfnrtv");
        static constexpr char controls[] = "\a\b\f\n\r\t\v";
        if (const qsizetype control = controlLetters.indexOf(next); control >= 0) {
            value += QLatin1Char(controls[control]);
            keepTo = value.size();
            continue;
        }
        switch (next.unicode()) {
        case 'x': {
            qsizetype end = i + 1;
            while (end < raw.size() && end - i <= 4 && QStringLiteral("0123456789abcdefABCDEF").contains(raw.at(end)))
                ++end;
            value += QChar(char16_t(raw.mid(i + 1, end - i - 1).toUInt(nullptr, 16)));
            i = end - 1;
            break;
        }
        default:
            if (next >= QLatin1Char('0') && next <= QLatin1Char('7')) {
                qsizetype end = i;
                while (end < raw.size() && end - i < 3 && raw.at(end) >= QLatin1Char('0') &&
                       raw.at(end) <= QLatin1Char('7'))
                    ++end;
                value += QChar(char16_t(raw.mid(i, end - i).toUInt(nullptr, 8)));
                i = end - 1;
            } else {
                value += next; // \" \' \\ \? and anything else stand for themselves
            }
        }
        keepTo = value.size();
    }
    value.truncate(keepTo);
    // QSettings marks its own types with "@"; a text of ours that starts with "@" is written "@@".
    if (value.startsWith(QLatin1String("@@")))
        value.remove(0, 1);
    return value;
}

} // namespace

QHash<QString, QString> parse(const QString& text)
{
    QHash<QString, QString> values;
    QString group;
    const QList<QStringView> lines = QStringView(text).split(QLatin1Char('\n'));
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QString line = lines[n].toString();
        // A backslash at the end of a line goes on in the next one.
        while (line.endsWith(QLatin1Char('\\')) && !line.endsWith(QLatin1String("\\\\")) && n + 1 < lines.size())
            line = line.chopped(1) + lines[++n].toString();
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#')))
            continue;
        if (trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'))) {
            group = unescapeKey(trimmed.mid(1, trimmed.size() - 2));
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = unescapeKey(line.left(equals));
        const QString path =
            group.isEmpty() || group == QLatin1String("General") ? key : group + QLatin1Char('/') + key;
        values.insert(path, unescapeValue(line.mid(equals + 1)));
    }
    return values;
}

} // namespace IniText
