#pragma once

#include "browser/channel/HostChannel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
#include <memory>

// The user's mouse, wheel and key events as they cross to the page host: the window writes what it got, the
// host makes the same event again at the same place of the page. The fields of each type are those of
// HostSchema::eventFields, in the same order.
namespace HostInput {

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
