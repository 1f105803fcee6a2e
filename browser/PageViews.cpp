/*
 * Paints the host's frames and turns what the user does on them into messages for the host. Input
 * arrives in a view's event handlers, goes through pass(), which encodes it, and leaves by the
 * message signal; nothing here waits for a reply. State comes back by plain calls:
 * setInputMethodState() stores what inputMethodQuery() later answers, and shut() hides a popup
 * without echoing the closing. Both views paint through paintFrame() from a SharedFrame.
 */
#include "browser/PageViews.h"

#include "browser/channel/HostChannel.h"
#include "browser/channel/HostInput.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QPaintEvent>
#include <QPainter>

void paintFrame(QWidget& widget, const QImage& frame, const QRegion& region)
{
    QPainter painter(&widget);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const qreal ratio = frame.isNull() ? 1 : frame.devicePixelRatio();
    // A null frame covers nothing, so the whole region turns white.
    const QRect covered = frame.isNull() ? QRect() : QRectF(QPointF(0, 0), frame.deviceIndependentSize()).toRect();
    for (const QRect& rect : region) {
        // The target is in logical units and the source in device pixels: at ratio 1.5, a rect at
        // 10,10 of size 20x20 is read from 15,15 at 30x30.
        const QRect shown = rect & covered;
        if (!shown.isEmpty())
            painter.drawImage(QRectF(shown), frame,
                              QRectF(QPointF(shown.topLeft()) * ratio, QSizeF(shown.size()) * ratio));
        for (const QRect& beyond : QRegion(rect).subtracted(covered))
            painter.fillRect(beyond, Qt::white);
    }
}

QRegion logicalRegion(const QRegion& device, qreal ratio)
{
    QRegion logical;
    // Rounded outwards, so that a partly touched logical pixel is repainted too: at ratio 2,
    // device 3,3 of size 5x5 spans 1.5 to 4 and becomes 1,1 of size 3x3.
    for (const QRect& rect : device)
        logical += QRectF(QPointF(rect.topLeft()) / ratio, QSizeF(rect.size()) / ratio).toAlignedRect();
    return logical;
}

PageView::PageView(const SharedFrame& frame, QWidget* parent) : HostView(parent), m_frame(frame)
{
    setObjectName(QStringLiteral("WBView"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Qt then erases nothing before a paint, so paintEvent() must fill every pixel of its region.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("ページ"));
}

void PageView::setInputMethodState(bool enabled, const QRect& cursor, const QString& surrounding, qint32 position,
                                   qint32 anchor)
{
    m_imEnabled = enabled;
    m_imCursor = cursor;
    m_imSurrounding = surrounding;
    m_imPosition = position;
    m_imAnchor = anchor;
    setAttribute(Qt::WA_InputMethodEnabled, enabled);
    // Makes the input method ask again through inputMethodQuery(), so the fields must be set by
    // now.
    if (hasFocus())
        QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
}

void PageView::paintEvent(QPaintEvent* event)
{
    paintFrame(*this, m_frame.image(), event->region());
}

bool PageView::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        // Tab moves within the page first; the host says when it has gone past the page's last element.
        const auto* key = static_cast<QKeyEvent*>(event);
        // Caught before QWidget::event(), which would use the key to move the focus to another
        // widget.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            pass(event);
            return true;
        }
    }
    return QWidget::event(event);
}

void PageView::mousePressEvent(QMouseEvent* event)
{
    // In an active window this sends FocusIn at once, so the host hears of the focus before the
    // press.
    if (!hasFocus())
        setFocus(Qt::MouseFocusReason);
    pass(event);
}

void PageView::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
}

void PageView::focusInEvent(QFocusEvent* event)
{
    emit message(HostSchema::FocusIn, HostChannel::pack(qint32(event->reason())));
    QWidget::focusInEvent(event);
}

void PageView::focusOutEvent(QFocusEvent* event)
{
    emit message(HostSchema::FocusOut, HostChannel::pack(qint32(event->reason())));
    QWidget::focusOutEvent(event);
}

void PageView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    emit resized();
}

void PageView::inputMethodEvent(QInputMethodEvent* event)
{
    emit message(HostSchema::InputMethod, HostInput::encodeInputMethod(*event));
    event->accept();
}

QVariant PageView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return m_imEnabled;
    case Qt::ImCursorRectangle:
        return m_imCursor;
    case Qt::ImSurroundingText:
        return m_imSurrounding;
    case Qt::ImCursorPosition:
        return m_imPosition;
    case Qt::ImAnchorPosition:
        return m_imAnchor;
    default:
        return QWidget::inputMethodQuery(query);
    }
}

void PageView::pass(QEvent* event)
{
    emit message(HostSchema::Input, HostInput::encode(event));
    // Left unaccepted, the event would go on to the parent widget.
    event->accept();
}

PopupView::PopupView(QWidget* page) : HostView(page, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("WBPopup"));
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PopupView::shut()
{
    // hide() runs hideEvent() before it returns, so the flag has to be set around the call.
    m_shutByHost = true;
    hide();
    m_shutByHost = false;
}

void PopupView::paintEvent(QPaintEvent* event)
{
    paintFrame(*this, m_frame.image(), event->region());
}

void PopupView::mousePressEvent(QMouseEvent* event)
{
    // A press outside it closes it, as any popup; the host's popup is dismissed with it.
    if (!rect().contains(event->position().toPoint())) {
        // Hiding leads to hideEvent(), which sends PopupClose; the press itself is not passed on.
        close();
        return;
    }
    pass(event);
}

void PopupView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!m_shutByHost)
        emit message(HostSchema::PopupClose, HostChannel::pack(m_serial));
}

void PopupView::pass(QEvent* event)
{
    // The serial goes ahead of the event and names the popup it was meant for.
    emit message(HostSchema::PopupInput, HostChannel::pack(m_serial) + HostInput::encode(event));
    event->accept();
}
