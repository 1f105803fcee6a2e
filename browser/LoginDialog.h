#pragma once

#include <QDialog>

class QLineEdit;
class QUrl;

// Asks for the user name and password that a page's server demands.
class LoginDialog : public QDialog
{
    Q_OBJECT

public:
    LoginDialog(const QUrl& url, const QString& realm, QWidget* parent = nullptr);

    QString user() const;
    QString password() const;

private:
    QLineEdit* m_user;
    QLineEdit* m_password;
};
