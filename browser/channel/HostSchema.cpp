/*
 * Holds one table that gives, for a message kind, its sender and the ordered fields of its
 * payload, and derives two things from it: a verdict on a payload that has arrived and the largest
 * size a payload may have. To check one, a caller finds the rule with ruleFor and hands it with
 * the bytes to check, where a Reader walks the stream field by field and stops at the first fault
 * with a text that says what is wrong. The size functions walk the same field lists without any
 * data, so a changed bound in the table moves both the check and the size limit. Input events get
 * their layout from eventFields, which both walks share.
 */
#include "browser/channel/HostSchema.h"

#include <QDataStream>
#include <QEvent>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace HostSchema {

namespace {

// The lower bound serves numbers where 0 must not pass: u32(1) refuses 0 and takes 1 to
// 4294967295.
Field u32(qint64 low = 0)
{
    return {Field::U32, low, std::numeric_limits<quint32>::max()};
}
Field u64()
{
    return {Field::U64};
}
Field boolean()
{
    return {Field::Bool};
}
Field range(qint64 low, qint64 high)
{
    return {Field::I32, low, high};
}
// The whole signed range, so no value can fail; what is still checked is that four bytes are
// there.
Field any32()
{
    return range(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
}
Field ratio()
{
    return {Field::Ratio};
}
Field size(qint64 largest = kLargestSide)
{
    return {Field::Size, 0, largest};
}
Field point()
{
    return {Field::Point};
}
Field pointF()
{
    return {Field::PointF};
}
Field rect()
{
    return {Field::Rect};
}
Field text(qint64 longest)
{
    return {Field::Text, 0, longest};
}
Field bytes(qint64 longest)
{
    return {Field::Bytes, 0, longest};
}
// For lists the two bounds differ in meaning: high limits how many items there are, each limits
// the length of one item.
Field texts(qint64 most, qint64 longest)
{
    return {Field::TextList, 0, most, longest};
}
Field bools(qint64 most)
{
    return {Field::BoolList, 0, most};
}
Field bytesList(qint64 most, qint64 longest)
{
    return {Field::BytesList, 0, most, longest};
}
Field rects(qint64 most)
{
    return {Field::RectList, 0, most};
}
Field real(qint64 low, qint64 high)
{
    return {Field::Real, low, high};
}
// ofText is a place among the payload's own fields, counted from 0 and counting the fields that
// are not texts too. It is not a place within the record that holds the span.
Field span(qint64 ofText)
{
    return {Field::Span, 0, 0, ofText};
}
// The parts are given as a function, not as a list, so a table can name a layout that is only
// declared so far, as nodeFields does with childFields. The list is built when a reader or a size
// sum first calls it.
Field records(qint64 most, const QList<Field>& (*parts)())
{
    return {Field::Records, 0, most, 0, parts};
}
Field event()
{
    return {Field::Event};
}
Field focusReason()
{
    return range(0, Qt::NoFocusReason);
}

// A node of the page's accessibility tree (browser/AccessibleNode): its number, role, states and actions; its
// name, description, value and text; the cursor and the selection in that text; whether it is a range, and
// its value, least, most and step; its place and size in the page; its children's numbers.
const QList<Field>& childFields();
// The order here is the order on the wire, so moving an entry changes the protocol for both sides.
// The state and action masks are bounded by their number of bits: with 6 actions the highest value
// is (1 << 6) - 1 = 63, and 64 is refused.
const QList<Field>& nodeFields()
{
    static const QList<Field> fields{u32(1),
                                     any32(),
                                     range(0, (qint64(1) << kNodeStates) - 1),
                                     range(0, (qint64(1) << kNodeActions) - 1),
                                     text(kLongestNodeText),
                                     text(kLongestNodeText),
                                     text(kLongestNodeText),
                                     text(kLongestNodeText),
                                     any32(),
                                     any32(),
                                     any32(),
                                     boolean(),
                                     real(-kLargestValue, kLargestValue),
                                     real(-kLargestValue, kLargestValue),
                                     real(-kLargestValue, kLargestValue),
                                     real(0, kLargestValue),
                                     point(),
                                     size(kFarthest),
                                     records(kMostNodes, childFields)};
    return fields;
}
const QList<Field>& childFields()
{
    static const QList<Field> fields{u32(1)};
    return fields;
}

// A span of the preedit the input method marked (HostInput::PreeditMark): its place in the preedit, then all
// the engine draws of its format, the underline's style and colour.
const QList<Field>& markFields()
{
    // The 0 points at the preedit, the first field of InputMethod, although these parts lie in a
    // record further on. Put another field before the preedit in that rule and this number must
    // follow.
    static const QList<Field> fields{span(0), range(0, kLastUnderline), u32()};
    return fields;
}

constexpr bool kDescriptor = true;
constexpr bool kNoDescriptor = false;

// Every message either side sends.
const QList<Rule>& rules()
{
    // ruleFor hands out pointers into this list, so it has to stay a constant that lives as long
    // as the program. A kind may stand here once: the hash built from it would keep the later of
    // two entries.
    static const QList<Rule> table{
        {Navigate, "Navigate", From::Window, kNoDescriptor, {u64(), text(kLongestNavigation)}},
        {Resize, "Resize", From::Window, kNoDescriptor, {size()}},
        {Input, "Input", From::Window, kNoDescriptor, {event()}},
        {FocusIn, "FocusIn", From::Window, kNoDescriptor, {focusReason()}},
        {FocusOut, "FocusOut", From::Window, kNoDescriptor, {focusReason()}},
        {LoginAnswer,
         "LoginAnswer",
         From::Window,
         kNoDescriptor,
         {boolean(), text(kLongestCredential), text(kLongestCredential)}},
        {MenuChosen, "MenuChosen", From::Window, kNoDescriptor, {range(-1, kMostMenuEntries - 1)}},
        {FrameTaken, "FrameTaken", From::Window, kNoDescriptor, {}},
        {InputMethod,
         "InputMethod",
         From::Window,
         kNoDescriptor,
         {text(kLongestInputText), any32(), text(kLongestInputText), any32(), any32(),
          records(kMostPreeditMarks, markFields)}},
        {Quit, "Quit", From::Window, kNoDescriptor, {}},
        {Cookies, "Cookies", From::Window, kNoDescriptor, {bytesList(kMostCookies, kLongestCookie)}},
        {MeasureScrollBars, "MeasureScrollBars", From::Window, kNoDescriptor, {}},
        {ClipboardSet, "ClipboardSet", From::Window, kNoDescriptor, {text(kLongestClipboard)}},
        {SelectionSet, "SelectionSet", From::Window, kNoDescriptor, {text(kLongestClipboard)}},
        {PopupInput, "PopupInput", From::Window, kNoDescriptor, {u32(), event()}},
        {PopupTaken, "PopupTaken", From::Window, kNoDescriptor, {u32()}},
        {PopupClose, "PopupClose", From::Window, kNoDescriptor, {u32()}},
        {AccessibilityWanted, "AccessibilityWanted", From::Window, kNoDescriptor, {boolean()}},
        {AccessibilityAction,
         "AccessibilityAction",
         From::Window,
         kNoDescriptor,
         {u32(1), range(0, kNodeActions - 1), text(kLongestInputText), real(-kLargestValue, kLargestValue)}},

        {Ready, "Ready", From::Host, kNoDescriptor, {u32()}},
        {Completed,
         "Completed",
         From::Host,
         kNoDescriptor,
         {u64(), text(kLongestTitle), text(kLongestAddress), boolean(), text(kLongestShortText)}},
        {TitleChanged, "TitleChanged", From::Host, kNoDescriptor, {text(kLongestTitle)}},
        {Frame, "Frame", From::Host, kDescriptor, {size(), ratio(), rects(kMostChangedRects)}},
        {CursorShape, "CursorShape", From::Host, kNoDescriptor, {range(0, Qt::LastCursor)}},
        {ToolTip, "ToolTip", From::Host, kNoDescriptor, {text(kLongestToolTip)}},
        {FocusLeaves, "FocusLeaves", From::Host, kNoDescriptor, {boolean()}},
        {LoginAsked, "LoginAsked", From::Host, kNoDescriptor, {text(kLongestShortText), text(kLongestShortText)}},
        {LoginClosed, "LoginClosed", From::Host, kNoDescriptor, {}},
        {Menu,
         "Menu",
         From::Host,
         kNoDescriptor,
         {point(), texts(kMostMenuEntries, kLongestMenuEntry), bools(kMostMenuEntries)}},
        {Clipboard, "Clipboard", From::Host, kNoDescriptor, {text(kLongestClipboard)}},
        {InputMethodState,
         "InputMethodState",
         From::Host,
         kNoDescriptor,
         {boolean(), rect(), text(kLongestInputText), any32(), any32()}},
        {ScrollBars, "ScrollBars", From::Host, kNoDescriptor, {size(1024)}},
        {CookieAdded, "CookieAdded", From::Host, kNoDescriptor, {bytes(kLongestCookie)}},
        {CookieRemoved, "CookieRemoved", From::Host, kNoDescriptor, {bytes(kLongestCookie)}},
        {Selection, "Selection", From::Host, kNoDescriptor, {text(kLongestClipboard)}},
        {PopupFrame,
         "PopupFrame",
         From::Host,
         kDescriptor,
         {u32(), point(), size(), ratio(), rects(kMostChangedRects)}},
        {PopupClosed, "PopupClosed", From::Host, kNoDescriptor, {u32()}},
        {AccessibilityTree,
         "AccessibilityTree",
         From::Host,
         kNoDescriptor,
         {boolean(), u32(), u32(), records(kMostNodes, nodeFields)},
         kLargestTree},
    };
    return table;
}

// Declared ahead because the two functions call each other: an Event field asks largestEvent,
// which sums the fields of an event with largestOf.
qint64 largestOf(const Field& field);

// One type stands for each of the layouts eventFields knows, so a new layout there needs its type
// in this loop. The sums are 28 bytes for a mouse event, 45 for a wheel and 2077 for a key, whose
// text alone may take 4 + 2 * 1024. With the 4 bytes of the type in front, the result is 2081.
qint64 largestEvent()
{
    qint64 largest = 0;
    for (const QEvent::Type type : {QEvent::MouseMove, QEvent::Wheel, QEvent::KeyPress}) {
        qint64 sum = 0;
        for (const Field& field : eventFields(type))
            sum += largestOf(field);
        largest = std::max(largest, sum);
    }
    return 4 + largest;
}

// Counts bytes as QDataStream writes them: 4 for a length or a count, 2 for each UTF-16 unit of a
// text, 1 for a bool. Menu, for example, comes to 8 for the point, 4 + 64 * (4 + 2 * 256) = 33028
// for the entries and 4 + 64 = 68 for the flags, 33104 in all. A new field type needs a case here
// as well as in Reader::read, or it adds 0 to the sum.
qint64 largestOf(const Field& field)
{
    switch (field.type) {
    case Field::Bool:
        return 1;
    case Field::U32:
    case Field::I32:
        return 4;
    case Field::U64:
    case Field::Ratio:
    case Field::Size:
    case Field::Point:
    case Field::Real:
    case Field::Span:
        return 8;
    case Field::PointF:
    case Field::Rect:
        return 16;
    case Field::Text:
        return 4 + 2 * field.high;
    case Field::Bytes:
        return 4 + field.high;
    case Field::TextList:
        return 4 + field.high * (4 + 2 * field.each);
    case Field::BoolList:
        return 4 + field.high;
    case Field::BytesList:
        return 4 + field.high * (4 + field.each);
    case Field::RectList:
        return 4 + field.high * 16;
    // Goes down into nested records too: a node's children are counted at 4 + 5000 * 4 = 20004
    // bytes within each node.
    case Field::Records: {
        qint64 record = 0;
        for (const Field& part : field.parts())
            record += largestOf(part);
        return 4 + field.high * record;
    }
    case Field::Event:
        return largestEvent();
    }
    return 0;
}

// Reads one field as the stream holds it and checks its bounds without making the value: a count or a length
// is checked before anything is read or allocated for it.
class Reader
{
public:
    // The stream version is pinned because the layout of Qt's types may differ between versions;
    // both the sizes in largestOf and the reads below rest on this one.
    explicit Reader(const QByteArray& payload) : m_in(payload) { m_in.setVersion(QDataStream::Qt_6_4); }

    // The fields in order; a span is of a text among them.
    QString readAll(const QList<Field>& fields)
    {
        // Starts with -1 at each place, so a span that names a field that is not a text, or one
        // not read yet, finds no length it could fit in.
        m_texts.fill(-1, fields.size());
        for (qsizetype i = 0; i < fields.size(); ++i) {
            QString wrong = read(fields.at(i));
            if (!wrong.isEmpty())
                return wrong;
            // Lengths are noted for the payload's own fields alone. Texts inside a record or an
            // event also pass through string() but leave no entry here.
            if (fields.at(i).type == Field::Text)
                m_texts[i] = m_lastText;
        }
        return {};
    }

    bool atEnd() const { return m_in.atEnd(); }

private:
    // Returns an empty string when the field fits, else the reason. Records and events call it
    // again for their parts, so a fault deep inside comes back out unchanged.
    QString read(const Field& field)
    {
        switch (field.type) {
        case Field::U32:
            return integer<quint32>(field);
        case Field::U64:
            // Any 64-bit value is allowed, so it is enough that eight bytes are there.
            return skip(8);
        case Field::Bool: {
            quint8 value = 0;
            m_in >> value;
            // The stream's status is asked before the value: a read past the end yields 0, which
            // would otherwise pass as a proper false.
            return broken() ? short_() : value > 1 ? QStringLiteral("真偽値が 0 でも 1 でもありません") : QString();
        }
        case Field::I32:
            return integer<qint32>(field);
        case Field::Ratio: {
            double value = 0;
            m_in >> value;
            if (broken())
                return short_();
            // 0 is refused and 16 itself accepted; NaN and the infinities fail too.
            return std::isfinite(value) && value > 0 && value <= kLargestRatio ? QString()
                                                                               : QStringLiteral("倍率が範囲外です");
        }
        case Field::Size: {
            qint32 width = 0, height = 0;
            m_in >> width >> height;
            if (broken())
                return short_();
            // A side of 0 passes, so an empty size can cross. The upper bound comes from the
            // field, as ScrollBars allows 1024 where a frame allows 16384.
            return width < 0 || height < 0 || width > field.high || height > field.high
                       ? QStringLiteral("大きさ %1x%2 が範囲外です").arg(width).arg(height)
                       : QString();
        }
        case Field::Point:
            return coordinates(2);
        case Field::Rect:
            return coordinates(4);
        case Field::PointF: {
            double x = 0, y = 0;
            m_in >> x >> y;
            if (broken())
                return short_();
            return std::isfinite(x) && std::isfinite(y) && std::abs(x) <= kFarthest && std::abs(y) <= kFarthest
                       ? QString()
                       : QStringLiteral("座標が範囲外です");
        }
        case Field::Real: {
            double value = 0;
            m_in >> value;
            if (broken())
                return short_();
            // The bounds are whole numbers up to 2^50, which a double holds exactly, so the
            // conversion does not shift them.
            return std::isfinite(value) && value >= double(field.low) && value <= double(field.high)
                       ? QString()
                       : QStringLiteral("数値 %1 が範囲外です").arg(value);
        }
        case Field::Span: {
            qint32 start = 0, length = 0;
            m_in >> start >> length;
            if (broken())
                return short_();
            // The text has to stand before its span in the payload, as its length is known only
            // once it has been read. A null text counts as 0 characters, which leaves room for the
            // span 0+0 alone.
            const qint64 within = m_texts.value(field.each, 0);
            // The sum is made in 64 bits, since two large qint32 values could overflow and slip
            // under the limit. In a preedit of 5 characters 3+2 fits, as does the empty span 5+0,
            // while 3+3 reaches 6 and is refused.
            return start < 0 || length < 0 || qint64(start) + length > within
                       ? QStringLiteral("範囲 %1+%2 が %3 文字の文字列の外です").arg(start).arg(length).arg(within)
                       : QString();
        }
        case Field::Records: {
            quint32 count = 0;
            // The count is bounded before the loop, so a huge number in a short payload is turned
            // away at once.
            if (QString wrong = listCount(field.high, &count); !wrong.isEmpty())
                return wrong;
            const QList<Field>& parts = field.parts();
            for (quint32 i = 0; i < count; ++i) {
                for (const Field& part : parts) {
                    QString wrong = read(part);
                    if (!wrong.isEmpty())
                        return wrong;
                }
            }
            return {};
        }
        case Field::Text:
            return string(field.high);
        case Field::Bytes:
            return byteArray(field.high);
        case Field::TextList:
        case Field::BoolList:
        case Field::BytesList:
        case Field::RectList: {
            quint32 count = 0;
            if (QString wrong = listCount(field.high, &count); !wrong.isEmpty())
                return wrong;
            // The items share one loop and differ in the reader they need; what is neither text,
            // bytes nor bool here is a rectangle of four coordinates.
            for (quint32 i = 0; i < count; ++i) {
                QString wrong;
                if (field.type == Field::TextList)
                    wrong = string(field.each);
                else if (field.type == Field::BytesList)
                    wrong = byteArray(field.each);
                else if (field.type == Field::BoolList)
                    wrong = read(boolean());
                else
                    wrong = coordinates(4);
                if (!wrong.isEmpty())
                    return wrong;
            }
            return {};
        }
        case Field::Event: {
            qint32 type = 0;
            m_in >> type;
            if (broken())
                return short_();
            // An empty list is the sign for a type that may not cross, so an event without any
            // fields of its own could not be told from a refused one.
            const QList<Field> fields = eventFields(type);
            if (fields.isEmpty())
                return QStringLiteral("入力の種類 %1 は渡りません").arg(type);
            for (const Field& part : fields) {
                QString wrong = read(part);
                if (!wrong.isEmpty())
                    return wrong;
            }
            return {};
        }
        }
        return QStringLiteral("知らない欄");
    }

    // QDataStream keeps its first error until it is reset, so one question after several reads
    // covers them all.
    bool broken() const { return m_in.status() != QDataStream::Ok; }
    static QString short_() { return QStringLiteral("中身が途中で切れています"); }

    // Moves past bytes whose content needs no check. Fewer skipped than asked means the payload
    // ended early.
    QString skip(int bytes) { return m_in.skipRawData(bytes) == bytes ? QString() : short_(); }

    // A list's length, checked before anything is read for it.
    QString listCount(qint64 most, quint32* count)
    {
        m_in >> *count;
        if (broken())
            return short_();
        return *count > most ? QStringLiteral("項目が %1 個あります (上限 %2)").arg(*count).arg(most) : QString();
    }

    // The bounds are qint64, so the comparison is made in 64 bits for both types: ffffffff in hex
    // is 4294967295 as a U32 and -1 as an I32. That -1 is what MenuChosen allows as its lowest
    // value, while 64 is past its highest, 63.
    template <typename Integer> QString integer(const Field& field)
    {
        Integer value = 0;
        m_in >> value;
        if (broken())
            return short_();
        return value < field.low || value > field.high ? QStringLiteral("値 %1 が範囲外です").arg(value) : QString();
    }

    // Takes 2 numbers for a point and 4 for a rectangle and holds each to the same limit, 1048576
    // either way.
    QString coordinates(int count)
    {
        for (int i = 0; i < count; ++i) {
            qint32 value = 0;
            m_in >> value;
            if (broken())
                return short_();
            if (value < -kFarthest || value > kFarthest)
                return QStringLiteral("座標 %1 が範囲外です").arg(value);
        }
        return {};
    }

    // A length, then as many bytes; 0xffffffff is the null text.
    QString string(qint64 longest)
    {
        quint32 length = 0;
        m_in >> length;
        if (broken())
            return short_();
        // Reset before the early returns, so that a null text counts as empty and does not keep
        // the length of the text before it.
        m_lastText = 0;
        if (length == 0xffffffffu)
            return {};
        // The length on the wire is in bytes and a QString has two for each UTF-16 unit, so an odd
        // one cannot be a text.
        if (length % 2 != 0)
            return QStringLiteral("文字列の長さが奇数です");
        // Compared in UTF-16 units: 10 bytes are 5, and a character outside the basic plane counts
        // as 2.
        if (length / 2 > longest)
            return QStringLiteral("文字列が %1 文字あります (上限 %2)").arg(length / 2).arg(longest);
        m_lastText = length / 2;
        // The length has passed the bound by now; the longest text in the table is 8388608 units,
        // 16777216 bytes, so the cast to int loses nothing.
        return skip(int(length));
    }

    QString byteArray(qint64 longest)
    {
        quint32 length = 0;
        m_in >> length;
        if (broken())
            return short_();
        // The marker of a null array, with no bytes after it. It has to be caught before the
        // bound, which would refuse it as a length.
        if (length == 0xffffffffu)
            return {};
        if (length > longest)
            return QStringLiteral("%1 バイトあります (上限 %2)").arg(length).arg(longest);
        return skip(int(length));
    }

    QDataStream m_in;
    qint64 m_lastText = 0; // the length of the last text read
    QList<qint64> m_texts; // of the payload's fields that are texts, by their place; -1 for the others
};

} // namespace

// The index is built on the first call and then kept. The kinds come from the wire and have gaps
// between their groups, so they are looked up by hash; an unknown one gives null, which the caller
// must handle.
const Rule* ruleFor(quint32 kind)
{
    static const QHash<quint32, const Rule*> byKind = [] {
        QHash<quint32, const Rule*> found;
        for (const Rule& rule : rules())
            found.insert(rule.kind, &rule);
        return found;
    }();
    return byKind.value(kind, nullptr);
}

// The rule's own limit can only lower the sum. For AccessibilityTree the fields would allow
// 264325013 bytes, a node being up to 52865, and the limit brings that down to 4194304.
qint64 largestPayload(const Rule& rule)
{
    qint64 sum = 0;
    for (const Field& field : rule.fields)
        sum += largestOf(field);
    return rule.most > 0 ? std::min(sum, rule.most) : sum;
}

// From the window the largest is Cookies, 4 + 3300 * (4 + 8192) = 27046804 bytes. From the host it
// is Completed with 4204565, just above the limit of the tree.
qint64 largestPayload(From from)
{
    qint64 largest = 0;
    for (const Rule& rule : rules()) {
        if (rule.from == from)
            largest = std::max(largest, largestPayload(rule));
    }
    return largest;
}

// The type is the raw number from the payload, so values that are no event type at all arrive here
// too and end in the default. The order of the fields is the order in which they are read. A
// further layout must also be represented in largestEvent.
QList<Field> eventFields(qint32 type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        // position, button, buttons, modifiers
        return {pointF(), any32(), any32(), any32()};
    case QEvent::Wheel:
        // position, pixel delta, angle delta, buttons, modifiers, phase, inverted
        return {pointF(), point(), point(), any32(), any32(), range(0, Qt::ScrollMomentum), boolean()};
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // key, modifiers, text, auto-repeat, count, scan code, virtual key, native modifiers
        return {any32(), any32(), text(kLongestKeyText), boolean(), u32(), u32(), u32(), u32()};
    default:
        return {};
    }
}

// Bytes left over are as wrong as missing ones: PopupTaken has to be exactly 4 bytes long, and a
// message without fields, such as Quit, must have an empty payload. This looks at the fields
// alone; the rule's sender, descriptor and most are not consulted here.
QString check(const Rule& rule, const QByteArray& payload)
{
    Reader reader(payload);
    QString wrong = reader.readAll(rule.fields);
    if (!wrong.isEmpty())
        return wrong;
    return reader.atEnd() ? QString() : QStringLiteral("中身が余っています");
}

// Also answers for a kind without a rule, by its number, so an error about an unknown message can
// still say which one it was.
QString nameOf(quint32 kind)
{
    const Rule* rule = ruleFor(kind);
    return rule != nullptr ? QLatin1String(rule->name) : QStringLiteral("種類 %1").arg(kind);
}

} // namespace HostSchema
