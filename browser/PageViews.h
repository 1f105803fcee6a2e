#pragma once

#include "browser/SharedFrame.h"

#include <QByteArray>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QWheelEvent>
#include <QWidget>

// Paints the frame's part of a region as it is (the page is opaque: no fill under it, no blend), and white
// where the frame does not reach.
void paintFrame(QWidget& widget, const QImage& frame, const QRegion& region);
// A frame's changed device rectangles as the widget's logical region.
QRegion logicalRegion(const QRegion& device, qreal ratio);

// A view of a window of the host's: its frame painted, the user's mouse, wheel and keys on it passed on.
class HostView : public QWidget
{
    Q_OBJECT

public:
    using QWidget::QWidget;

signals:
    // What the host should hear.
    void message(quint32 kind, const QByteArray& payload);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override { pass(event); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { pass(event); }
    void mouseMoveEvent(QMouseEvent* event) override { pass(event); }
    void wheelEvent(QWheelEvent* event) override { pass(event); }
    void keyPressEvent(QKeyEvent* event) override { pass(event); }
    void keyReleaseEvent(QKeyEvent* event) override { pass(event); }
    // Sends the event as it crosses, and takes it.
    virtual void pass(QEvent* event) = 0;
};

// The page as the window shows it: the host's last frame, and the user's input passed on to the host.
class PageView : public HostView
{
    Q_OBJECT

public:
    PageView(const SharedFrame& frame, QWidget* parent);

    // Tab went past the page's last element (or before its first).
    void leave(bool forward) { focusNextPrevChild(forward); }
    void setInputMethodState(bool enabled, const QRect& cursor, const QString& surrounding, qint32 position,
                             qint32 anchor);

signals:
    // Besides the user's input, the host hears of the focus and the size.
    void resized();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // The page opens its own menu (the host sends its entries), from the mouse and from the keyboard.
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void pass(QEvent* event) override;

private:
    const SharedFrame& m_frame;
    bool m_imEnabled = false;
    QRect m_imCursor;
    QString m_imSurrounding;
    qint32 m_imPosition = 0;
    qint32 m_imAnchor = 0;
};

// The page's popup (a <select>'s list) as the window shows it: the host's picture of it at its place over
// the page, a popup of the window's own, and the user's mouse and keys on it passed back to the host's
// (Escape and Return too: the engine closes its list itself, and says so).
class PopupView : public HostView
{
    Q_OBJECT

public:
    explicit PopupView(QWidget* page);

    quint32 serial() const { return m_serial; }
    void setSerial(quint32 serial) { m_serial = serial; }
    SharedFrame& frame() { return m_frame; }
    // The host closed it (chosen, dismissed, or the host is gone): nothing to tell it.
    void shut();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void pass(QEvent* event) override;

private:
    SharedFrame m_frame;
    quint32 m_serial = 0;
    bool m_shutByHost = false;
};
