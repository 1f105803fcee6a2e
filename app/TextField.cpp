#include "app/TextField.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>

#include <algorithm>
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

void TextField::setNote(const QString& note)
{
    if (m_note == nullptr) {
        m_note = new QLabel(this);
        m_note->setObjectName(objectName() + QStringLiteral("Note"));
        m_note->setTextFormat(Qt::PlainText);
        m_note->setFont(font());
        m_note->setStyleSheet(QStringLiteral("QLabel { background: #fff1b8; color: #4a3b00; padding: 0px 4px; }"));
        m_note->setAttribute(Qt::WA_TransparentForMouseEvents); // clicks still reach the field under it
    }
    m_note->setText(note);
    m_note->setVisible(!note.isEmpty());
    // Screen readers read it with the field, which keeps its name.
    setAccessibleDescription(note);
    placeNote();
}

QString TextField::note() const
{
    return m_note != nullptr && m_note->isVisibleTo(this) ? m_note->text() : QString();
}

void TextField::placeNote()
{
    if (m_note == nullptr)
        return;
    if (m_note->text().isEmpty()) {
        setTextMargins(0, 0, 0, 0);
        return;
    }
    // Inside the border, and the text stops where the note begins.
    const int width = m_note->sizeHint().width();
    m_note->setGeometry(this->width() - 1 - width, 1, width, height() - 2);
    setTextMargins(0, 0, width, 0);
}

void TextField::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    placeNote();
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

void TextField::keyPressEvent(QKeyEvent* event)
{
    // The menu key and Shift+F10 open the field's menu at the caret, as they do in other desktop programs.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
        (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        event->accept();
        const QRect caret = cursorRect();
        const QPoint at(std::clamp(caret.center().x(), 0, std::max(0, width() - 1)), caret.bottom());
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, mapToGlobal(at), event->modifiers());
        contextMenuEvent(&menu);
        return;
    }
    QLineEdit::keyPressEvent(event);
}

namespace {

// The letter that chooses a menu entry from the keyboard: the character after its single '&'.
QChar letterOf(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (text[i + 1] != QLatin1Char('&'))
                return text[i + 1].toUpper();
            ++i;
        }
    }
    return QChar();
}

// Qt's Japanese texts leave 削除 and すべてを選択 without a letter; each gets the first one still free in
// this menu, written the way the other entries write theirs, before the shortcut.
void giveEveryEntryALetter(QMenu& menu)
{
    QString used;
    for (const QAction* action : menu.actions())
        used.append(letterOf(action->text()));
    const QString candidates = QStringLiteral("DSLEIKMOQVWXYZBFGJ");
    for (QAction* action : menu.actions()) {
        if (action->isSeparator() || !letterOf(action->text()).isNull())
            continue;
        for (const QChar letter : candidates) {
            if (used.contains(letter))
                continue;
            used.append(letter);
            QString text = action->text();
            const qsizetype tab = text.indexOf(QLatin1Char('\t'));
            text.insert(tab < 0 ? text.size() : tab, QStringLiteral("(&") + letter + QLatin1Char(')'));
            action->setText(text);
            break;
        }
    }
}

} // namespace

void TextField::contextMenuEvent(QContextMenuEvent* event)
{
    const std::unique_ptr<QMenu> menu(createStandardContextMenu());
    if (!m_menuActions.isEmpty()) {
        menu->addSeparator();
        menu->addActions(m_menuActions);
    }
    giveEveryEntryALetter(*menu);
    menu->exec(event->globalPos());
}
