#pragma once

#include <QLineEdit>

class QLabel;

// A single-line field without a length limit that tells when the user leaves it and when it is
// double-clicked.
class TextField : public QLineEdit
{
    Q_OBJECT

public:
    explicit TextField(const QString& text, QWidget* parent = nullptr);

    // The text is in the store now; until the next edit, losing the window saves nothing.
    void saved();
    // An entry of the field's own under the standard ones of its context menu.
    void addMenuAction(QAction* action) { m_menuActions.append(action); }
    // A short note at the field's right end, beside its text and never in it; an empty one takes it away.
    void setNote(const QString& note);
    QString note() const;

signals:
    void LostFocus();
    void DblClick();

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeNote();

    QList<QAction*> m_menuActions;
    QLabel* m_note = nullptr;
};
