#include "app/TextField.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QMenu>

#include <memory>

#include <limits>

TextField::TextField(const QString& text, QWidget* parent) : QLineEdit(text, parent)
{
    // A field holds any text; QLineEdit would cut a stored text at 32767 characters.
    setMaxLength(std::numeric_limits<int>::max());
}

void TextField::saved()
{
    setModified(false);
}

void TextField::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // Moving to another control is leaving the field, edited or not. Another window taking the focus, or a
    // menu, only saves an edit that would otherwise be lost when the window closes.
    const bool leftWindow = event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason;
    if (!leftWindow || isModified())
        emit LostFocus();
}

void TextField::mouseDoubleClickEvent(QMouseEvent* event)
{
    QLineEdit::mouseDoubleClickEvent(event);
    emit DblClick();
}

void TextField::contextMenuEvent(QContextMenuEvent* event)
{
    const std::unique_ptr<QMenu> menu(createStandardContextMenu());
    if (!m_menuActions.isEmpty()) {
        menu->addSeparator();
        menu->addActions(m_menuActions);
    }
    menu->exec(event->globalPos());
}
