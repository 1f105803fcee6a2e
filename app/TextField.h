#pragma once

#include <QLineEdit>

// A single-line field that tells when it loses the keyboard focus, for any reason, and when it is
// double-clicked.
class TextField : public QLineEdit
{
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

signals:
    void LostFocus();
    void DblClick();

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};
