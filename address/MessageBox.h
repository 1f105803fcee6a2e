#pragma once

#include <QString>

// A modal message with one OK button, captioned with the application title.
class MessageBox
{
public:
    virtual ~MessageBox() = default;
    virtual void showMessage(const QString& text) = 0;
};
