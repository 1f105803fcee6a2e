#include "browser/channel/HostSchema.h"

#include <QDataStream>
#include <QEvent>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <limits>

namespace HostSchema {

namespace {

Field u32()
{
    return {Field::U32};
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
Field event()
{
    return {Field::Event};
}
Field focusReason()
{
    return range(0, Qt::NoFocusReason);
}

constexpr bool kDescriptor = true;
constexpr bool kNoDescriptor = false;

// Every message either side sends.
const QList<Rule>& rules()
{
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
         {text(kLongestInputText), any32(), text(kLongestInputText), any32(), any32()}},
        {Quit, "Quit", From::Window, kNoDescriptor, {}},
        {Cookies, "Cookies", From::Window, kNoDescriptor, {bytesList(kMostCookies, kLongestCookie)}},
        {MeasureScrollBars, "MeasureScrollBars", From::Window, kNoDescriptor, {}},
        {ClipboardSet, "ClipboardSet", From::Window, kNoDescriptor, {text(kLongestClipboard)}},
        {SelectionSet, "SelectionSet", From::Window, kNoDescriptor, {text(kLongestClipboard)}},
        {PopupInput, "PopupInput", From::Window, kNoDescriptor, {u32(), event()}},
        {PopupTaken, "PopupTaken", From::Window, kNoDescriptor, {u32()}},
        {PopupClose, "PopupClose", From::Window, kNoDescriptor, {u32()}},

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
    };
    return table;
}

qint64 largestOf(const Field& field);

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
    explicit Reader(const QByteArray& payload) : m_in(payload) { m_in.setVersion(QDataStream::Qt_6_4); }

    QString read(const Field& field)
    {
        switch (field.type) {
        case Field::U32:
            return skip(4);
        case Field::U64:
            return skip(8);
        case Field::Bool: {
            quint8 value = 0;
            m_in >> value;
            return broken() ? short_() : value > 1 ? QStringLiteral("真偽値が 0 でも 1 でもありません") : QString();
        }
        case Field::I32: {
            qint32 value = 0;
            m_in >> value;
            if (broken())
                return short_();
            return value < field.low || value > field.high ? QStringLiteral("値 %1 が範囲外です").arg(value)
                                                           : QString();
        }
        case Field::Ratio: {
            double value = 0;
            m_in >> value;
            if (broken())
                return short_();
            return std::isfinite(value) && value > 0 && value <= kLargestRatio ? QString()
                                                                               : QStringLiteral("倍率が範囲外です");
        }
        case Field::Size: {
            qint32 width = 0, height = 0;
            m_in >> width >> height;
            if (broken())
                return short_();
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
        case Field::Text:
            return string(field.high);
        case Field::Bytes:
            return byteArray(field.high);
        case Field::TextList:
        case Field::BoolList:
        case Field::BytesList:
        case Field::RectList: {
            quint32 count = 0;
            m_in >> count;
            if (broken())
                return short_();
            if (count > field.high)
                return QStringLiteral("項目が %1 個あります (上限 %2)").arg(count).arg(field.high);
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

    bool atEnd() const { return m_in.atEnd(); }

private:
    bool broken() const { return m_in.status() != QDataStream::Ok; }
    static QString short_() { return QStringLiteral("中身が途中で切れています"); }

    QString skip(int bytes) { return m_in.skipRawData(bytes) == bytes ? QString() : short_(); }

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
        if (length == 0xffffffffu)
            return {};
        if (length % 2 != 0)
            return QStringLiteral("文字列の長さが奇数です");
        if (length / 2 > longest)
            return QStringLiteral("文字列が %1 文字あります (上限 %2)").arg(length / 2).arg(longest);
        return skip(int(length));
    }

    QString byteArray(qint64 longest)
    {
        quint32 length = 0;
        m_in >> length;
        if (broken())
            return short_();
        if (length == 0xffffffffu)
            return {};
        if (length > longest)
            return QStringLiteral("%1 バイトあります (上限 %2)").arg(length).arg(longest);
        return skip(int(length));
    }

    QDataStream m_in;
};

} // namespace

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

qint64 largestPayload(const Rule& rule)
{
    qint64 sum = 0;
    for (const Field& field : rule.fields)
        sum += largestOf(field);
    return sum;
}

qint64 largestPayload(From from)
{
    qint64 largest = 0;
    for (const Rule& rule : rules()) {
        if (rule.from == from)
            largest = std::max(largest, largestPayload(rule));
    }
    return largest;
}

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

QString check(const Rule& rule, const QByteArray& payload)
{
    Reader reader(payload);
    for (const Field& field : rule.fields) {
        QString wrong = reader.read(field);
        if (!wrong.isEmpty())
            return wrong;
    }
    return reader.atEnd() ? QString() : QStringLiteral("中身が余っています");
}

QString nameOf(quint32 kind)
{
    const Rule* rule = ruleFor(kind);
    return rule != nullptr ? QLatin1String(rule->name) : QStringLiteral("種類 %1").arg(kind);
}

} // namespace HostSchema
