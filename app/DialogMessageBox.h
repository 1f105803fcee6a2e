#pragma once

#include "address/MessageBox.h"

// A QMessageBox with no icon and one OK button, captioned with the application title.
class DialogMessageBox : public MessageBox
{
public:
    void showMessage(const QString& text) override;
};
