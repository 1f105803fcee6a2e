/*
 * Switches the application-wide cursor flash time between its starting value and 0. A filter on
 * the application object sees input for every widget, turns blinking on and restarts the
 * single-shot timer that turns it off.
 */
#include "app/CaretBlink.h"

#include "browser/WindowSystem.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

// The flash time is read before setBlinking() can overwrite it with 0.
CaretBlink::CaretBlink(QObject* parent) : QObject(parent), m_flashTime(QGuiApplication::styleHints()->cursorFlashTime())
{
    if (!hasWindowSystem()) {
        setBlinking(false);
        return;
    }
    m_stop.setSingleShot(true);
    m_stop.setInterval(kBlinkMs);
    connect(&m_stop, &QTimer::timeout, this, [this] { setBlinking(false); });
    m_stop.start();
    QCoreApplication::instance()->installEventFilter(this);
}

bool CaretBlink::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
        setBlinking(true);
        // Restarts a running timer: keys at 0 and 9 seconds keep the blink until 19.
        m_stop.start();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void CaretBlink::setBlinking(bool blinking)
{
    if (blinking == m_blinking)
        return;
    m_blinking = blinking;
    // A flash time of 0 keeps the caret lit without a timer.
    QGuiApplication::styleHints()->setCursorFlashTime(blinking ? m_flashTime : 0);
}
