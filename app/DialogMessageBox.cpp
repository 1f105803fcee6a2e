/*
 * Shows the text in a modal box over the active window and returns once it is closed.
 */
#include "app/DialogMessageBox.h"

#include <QApplication>
#include <QMessageBox>

void DialogMessageBox::showMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageBox"));
    box.exec();
}
