#pragma once

#include "browser/channel/HostChannel.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextCharFormat>
#include <QWheelEvent>

#include <algorithm>
#include <memory>

// The user's mouse, wheel and key events, and the input method's, as they cross to the page host: the window
// writes what it got, the host makes the same event again at the same place of the page. The fields of each
// type are those of HostSchema::eventFields (InputMethod's rule for the input method's), in the same order.
namespace HostInput {

static_assert(QTextCharFormat::SpellCheckUnderline == HostSchema::kLastUnderline, "every underline style crosses");

// A span of the preedit that the input method marked (the segment being converted, the rest), with what the
// engine draws of its format: the underline, in its colour. A whole format's properties are any values; only
// these two cross.
struct PreeditMark
{
    qint32 start = 0;
    qint32 length = 0;
    qint32 underline = QTextCharFormat::NoUnderline;
    quint32 colour = 0; // QRgb
};

inline QDataStream& operator<<(QDataStream& out, const PreeditMark& mark)
{
    return out << mark.start << mark.length << mark.underline << mark.colour;
}

inline QDataStream& operator>>(QDataStream& in, PreeditMark& mark)
{
    return in >> mark.start >> mark.length >> mark.underline >> mark.colour;
}

// The input method's event: the preedit (cut to what crosses, its marks with it), its cursor, the commit and
// what it replaces.
inline QByteArray encodeInputMethod(const QInputMethodEvent& event)
{
    const QString preedit = event.preeditString().left(HostSchema::kLongestInputText);
    auto cursor = qint32(preedit.size());
    QList<PreeditMark> marks;
    for (const QInputMethodEvent::Attribute& attribute : event.attributes()) {
        if (attribute.type == QInputMethodEvent::Cursor) {
            cursor = attribute.start;
        } else if (attribute.type == QInputMethodEvent::TextFormat && marks.size() < HostSchema::kMostPreeditMarks) {
            // Either way round, within the preedit sent.
            const qint64 end = qint64(attribute.start) + attribute.length;
            const qint64 from = std::clamp<qint64>(std::min<qint64>(attribute.start, end), 0, preedit.size());
            const qint64 to = std::clamp<qint64>(std::max<qint64>(attribute.start, end), 0, preedit.size());
            const QTextCharFormat format = attribute.value.value<QTextFormat>().toCharFormat();
            if (to > from)
                marks.append({qint32(from), qint32(to - from), qint32(format.underlineStyle()),
                              quint32(format.underlineColor().rgba())});
        }
    }
    return HostChannel::pack(preedit, cursor, event.commitString().left(HostSchema::kLongestInputText),
                             qint32(event.replacementStart()), qint32(event.replacementLength()), marks);
}

// Of a payload that passed its check.
inline std::unique_ptr<QInputMethodEvent> decodeInputMethod(const QByteArray& bytes)
{
    QString preedit;
    QString commit;
    qint32 cursor = 0;
    qint32 replaceStart = 0;
    qint32 replaceLength = 0;
    QList<PreeditMark> marks;
    HostChannel::unpack(bytes, preedit, cursor, commit, replaceStart, replaceLength, marks);
    QList<QInputMethodEvent::Attribute> attributes{{QInputMethodEvent::Cursor, cursor, 1}};
    for (const PreeditMark& mark : std::as_const(marks)) {
        QTextCharFormat format;
        format.setUnderlineStyle(QTextCharFormat::UnderlineStyle(mark.underline));
        format.setUnderlineColor(QColor::fromRgba(mark.colour));
        attributes.append({QInputMethodEvent::TextFormat, mark.start, mark.length, format});
    }
    auto event = std::make_unique<QInputMethodEvent>(preedit, attributes);
    event->setCommitString(commit, replaceStart, replaceLength);
    return event;
}

inline QByteArray encode(const QEvent* event)
{
    const qint32 type = event->type();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<const QMouseEvent*>(event);
        return HostChannel::pack(type, mouse->position(), qint32(mouse->button()), qint32(mouse->buttons()),
                                 qint32(mouse->modifiers()));
    }
    case QEvent::Wheel: {
        const auto* wheel = static_cast<const QWheelEvent*>(event);
        return HostChannel::pack(type, wheel->position(), wheel->pixelDelta(), wheel->angleDelta(),
                                 qint32(wheel->buttons()), qint32(wheel->modifiers()), qint32(wheel->phase()),
                                 wheel->inverted());
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        return HostChannel::pack(type, qint32(key->key()), qint32(key->modifiers()),
                                 key->text().left(HostSchema::kLongestKeyText), key->isAutoRepeat(),
                                 quint32(key->count()), key->nativeScanCode(), key->nativeVirtualKey(),
                                 key->nativeModifiers());
    }
    default:
        return {};
    }
}

// The event at local, a point of the page (the host's window) in logical pixels; global is where that
// window's origin is.
inline std::unique_ptr<QEvent> decode(const QByteArray& bytes, const QPointF& global)
{
    qint32 type = 0;
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_4);
    in >> type;
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
        QPointF position;
        qint32 button = 0, buttons = 0, modifiers = 0;
        in >> position >> button >> buttons >> modifiers;
        if (in.status() != QDataStream::Ok)
            return nullptr;
        return std::make_unique<QMouseEvent>(QEvent::Type(type), position, position, global + position,
                                             Qt::MouseButton(button), Qt::MouseButtons(buttons),
                                             Qt::KeyboardModifiers(modifiers));
    }
    case QEvent::Wheel: {
        QPointF position;
        QPoint pixels, angle;
        qint32 buttons = 0, modifiers = 0, phase = 0;
        bool inverted = false;
        in >> position >> pixels >> angle >> buttons >> modifiers >> phase >> inverted;
        if (in.status() != QDataStream::Ok)
            return nullptr;
        return std::make_unique<QWheelEvent>(position, global + position, pixels, angle, Qt::MouseButtons(buttons),
                                             Qt::KeyboardModifiers(modifiers), Qt::ScrollPhase(phase), inverted);
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        qint32 key = 0, modifiers = 0;
        QString text;
        bool autoRepeat = false;
        quint32 count = 1;
        quint32 scanCode = 0, virtualKey = 0, nativeModifiers = 0;
        in >> key >> modifiers >> text >> autoRepeat >> count >> scanCode >> virtualKey >> nativeModifiers;
        if (in.status() != QDataStream::Ok)
            return nullptr;
        return std::make_unique<QKeyEvent>(QEvent::Type(type), key, Qt::KeyboardModifiers(modifiers), scanCode,
                                           virtualKey, nativeModifiers, text, autoRepeat,
                                           quint16(std::min<quint32>(count, 0xffff)));
    }
    default:
        return nullptr;
    }
}

} // namespace HostInput
