#include "settings/IniText.h"

#include <QStringList>

namespace IniText {

namespace {

// The file is read the way QSettings reads it, so that a file edited by hand means the same to both: a
// line ends at a line break or a ";" outside quotes, a backslash joins whatever follows it to the line
// (a CRLF or LFCR counts as one character there), and the first "=" outside quotes splits key from value.

bool isBlank(QChar ch)
{
    return ch == QLatin1Char(' ') || ch == QLatin1Char('\t');
}

bool isLineSpace(QChar ch)
{
    return isBlank(ch) || ch == QLatin1Char('\n') || ch == QLatin1Char('\r');
}

bool isLineBreak(QChar ch)
{
    return ch == QLatin1Char('\n') || ch == QLatin1Char('\r');
}

struct Line
{
    qsizetype start = 0;
    qsizetype length = 0;
    qsizetype equals = -1; // where the key ends, or -1
};

// The next line from pos on; false at the end of the text.
bool readLine(QStringView data, qsizetype& pos, Line& line)
{
    bool inQuotes = false;
    line.equals = -1;
    line.start = pos;
    while (line.start < data.size() && isLineSpace(data.at(line.start)))
        ++line.start;
    qsizetype i = line.start;
    while (i < data.size()) {
        const QChar ch = data.at(i++);
        if (ch == QLatin1Char('=')) {
            if (!inQuotes && line.equals < 0)
                line.equals = i - 1;
        } else if (isLineBreak(ch)) {
            if (i == line.start + 1) {
                ++line.start;
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (ch == QLatin1Char('\\')) {
            if (i < data.size()) {
                const QChar escaped = data.at(i++);
                if (i < data.size() && isLineBreak(escaped) && isLineBreak(data.at(i)) && data.at(i) != escaped)
                    ++i;
            }
        } else if (ch == QLatin1Char('"')) {
            inQuotes = !inQuotes;
        } else if (ch == QLatin1Char(';')) {
            if (i == line.start + 1) { // a comment line
                while (i < data.size() && !isLineBreak(data.at(i)))
                    ++i;
                while (i < data.size() && isLineSpace(data.at(i)))
                    ++i;
                line.start = i;
            } else if (!inQuotes) {
                --i;
                break;
            }
        }
    }
    pos = i;
    line.length = i - line.start;
    return line.length > 0;
}

QStringView trimmedBlanks(QStringView text)
{
    while (!text.isEmpty() &&
           (isLineSpace(text.front()) || text.front() == QLatin1Char('\f') || text.front() == QLatin1Char('\v')))
        text = text.mid(1);
    while (!text.isEmpty() &&
           (isLineSpace(text.back()) || text.back() == QLatin1Char('\f') || text.back() == QLatin1Char('\v')))
        text.chop(1);
    return text;
}

// Keys and group names: "%XX" and "%UXXXX" stand for characters QSettings would not write as they are, and
// a backslash for the "/" between groups.
QString unescapeKey(QStringView raw)
{
    QString key;
    raw = trimmedBlanks(raw);
    if (raw.startsWith(QChar(0xFEFF)))
        raw = raw.mid(1); // QSettings decodes each key by itself, and a byte order mark first goes
    qsizetype i = 0;
    while (i < raw.size()) {
        const QChar ch = raw.at(i);
        if (ch == QLatin1Char('\\')) {
            key += QLatin1Char('/');
            ++i;
            continue;
        }
        if (ch != QLatin1Char('%') || i == raw.size() - 1) {
            key += ch;
            ++i;
            continue;
        }
        const bool wide = raw.at(i + 1) == QLatin1Char('U');
        const qsizetype first = i + (wide ? 2 : 1);
        const qsizetype digits = wide ? 4 : 2;
        bool ok = false;
        const ushort code = first + digits <= raw.size() ? raw.mid(first, digits).toUShort(&ok, 16) : 0;
        if (!ok) {
            key += ch;
            ++i;
            continue;
        }
        key += QChar(char16_t(code));
        i = first + digits;
    }
    return key;
}

int hexDigit(QChar ch)
{
    if (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
        return ch.unicode() - '0';
    if (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'))
        return ch.unicode() - 'a' + 10;
    if (ch >= QLatin1Char('A') && ch <= QLatin1Char('F'))
        return ch.unicode() - 'A' + 10;
    return -1;
}

bool isOctal(QChar ch)
{
    return ch >= QLatin1Char('0') && ch <= QLatin1Char('7');
}

void chopBlanks(QString& text, qsizetype limit)
{
    while (text.size() > limit && isBlank(text.back()))
        text.chop(1);
}

// QSettings marks its own types with "@"; a text of ours that starts with "@" is written "@@".
QString withoutMarkerEscape(const QString& text)
{
    return text.startsWith(QLatin1String("@@")) ? text.mid(1) : text;
}

// A value with QSettings' quoting and backslash escapes. Unquoted commas make a list, which reads with its
// parts joined by ",".
QString unescapeValue(QStringView raw)
{
    QStringList parts;
    bool isList = false;
    QString value;
    bool inQuotes = false;
    bool quoted = false;  // some of this part was in quotes: its trailing blanks count
    bool chopEnd = true;  // a backslash at the very end keeps the blanks before it
    qsizetype keepTo = 0; // blanks after this point, outside quotes and escapes, are dropped at the end
    bool decodedAny = false;
    qsizetype i = 0;
    const auto skipBlanks = [&] {
        while (i < raw.size() && isBlank(raw.at(i)))
            ++i;
        keepTo = value.size();
    };
    skipBlanks();
    while (i < raw.size()) {
        const QChar ch = raw.at(i);
        if (ch == QLatin1Char('\\')) {
            if (++i >= raw.size()) {
                chopEnd = false;
                break;
            }
            const QChar next = raw.at(i++);
            // The C escapes: \a \b \f \n \r \t \v \" \? \' \\.
            static const QString letters = QStringLiteral("abfnrtv\"?'\\");
            static constexpr char meanings[] = "\a\b\f\n\r\t\v\"?'\\";
            if (const qsizetype known = letters.indexOf(next); known >= 0) {
                value += QLatin1Char(meanings[known]);
            } else if (next == QLatin1Char('x')) {
                if (i >= raw.size()) {
                    chopEnd = false;
                    break;
                }
                if (hexDigit(raw.at(i)) >= 0) {
                    char32_t code = 0;
                    while (i < raw.size() && hexDigit(raw.at(i)) >= 0)
                        code = (code << 4) + char32_t(hexDigit(raw.at(i++)));
                    value += QChar(char16_t(code));
                    if (i >= raw.size()) {
                        chopEnd = false;
                        break;
                    }
                }
            } else if (isOctal(next)) {
                char32_t code = char32_t(next.unicode() - '0');
                while (i < raw.size() && isOctal(raw.at(i)))
                    code = (code << 3) + char32_t(raw.at(i++).unicode() - '0');
                value += QChar(char16_t(code));
                if (i >= raw.size()) {
                    chopEnd = false;
                    break;
                }
            } else if (isLineBreak(next)) {
                // A line continued: the break is not part of the value.
                if (i < raw.size() && isLineBreak(raw.at(i)) && raw.at(i) != next)
                    ++i;
            } else if (next.unicode() >= 0x80) {
                // QSettings drops the first byte of the character's UTF-8 form; the rest read as broken.
                qsizetype bytes = next.unicode() < 0x800 ? 2 : 3;
                if (next.isHighSurrogate() && i < raw.size() && raw.at(i).isLowSurrogate()) {
                    bytes = 4;
                    ++i;
                }
                value += QString(bytes - 1, QChar::ReplacementCharacter);
                decodedAny = true;
            }
            // Any other character after a backslash is dropped, as QSettings drops it.
            keepTo = value.size();
            continue;
        }
        if (ch == QLatin1Char('"')) {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes)
                skipBlanks();
            continue;
        }
        if (ch == QLatin1Char(',') && !inQuotes) {
            if (!quoted)
                chopBlanks(value, keepTo);
            isList = true;
            parts.append(withoutMarkerEscape(value));
            value.clear();
            quoted = false;
            ++i;
            skipBlanks();
            continue;
        }
        // QSettings decodes a value's text as one stream, which drops a byte order mark at its start.
        if (!decodedAny) {
            decodedAny = true;
            if (ch == QChar(0xFEFF)) {
                ++i;
                continue;
            }
        }
        value += ch;
        ++i;
    }
    if (!quoted && chopEnd)
        chopBlanks(value, keepTo);
    if (!isList)
        return withoutMarkerEscape(value);
    parts.append(withoutMarkerEscape(value));
    return parts.join(QLatin1Char(','));
}

} // namespace

QHash<QString, QString> parse(const QString& text)
{
    QHash<QString, QString> values;
    QStringView data(text);
    if (data.startsWith(QChar(0xFEFF)))
        data = data.mid(1); // a byte order mark an editor put first
    QString group;          // with its "/", or empty for QSettings' [General]
    qsizetype pos = 0;
    Line line;
    while (readLine(data, pos, line)) {
        const QStringView whole = data.mid(line.start, line.length);
        if (whole.startsWith(QLatin1Char('['))) {
            const qsizetype close = whole.indexOf(QLatin1Char(']'));
            const QStringView name = trimmedBlanks(close < 0 ? whole.mid(1) : whole.mid(1, close - 1));
            if (name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                group.clear();
            else if (name.compare(QLatin1String("%general"), Qt::CaseInsensitive) == 0)
                group = name.mid(1).toString() + QLatin1Char('/');
            else
                group = unescapeKey(name) + QLatin1Char('/');
            continue;
        }
        if (line.equals < 0)
            continue;
        const QString key = group + unescapeKey(data.mid(line.start, line.equals - line.start));
        values.insert(key, unescapeValue(data.mid(line.equals + 1, line.start + line.length - line.equals - 1)));
    }
    return values;
}

} // namespace IniText
