#pragma once

#include <QAbstractNativeEventFilter>
#include <QDialog>
#include <QPointer>

class QLineEdit;
class QUrl;

// Asks for the user name and password that a page's server demands, without taking the keyboard from
// whatever the user is typing into: it appears beside its window but takes the keyboard only when the user
// clicks it or brings that window forward. While the window is minimised it does not appear at all: the
// window asks for attention, and the dialog appears when the user restores it.
class LoginDialog : public QDialog, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    LoginDialog(const QUrl& url, const QString& realm, QWidget* parent = nullptr);
    ~LoginDialog() override;

    // Waits for the answer in an event loop of its own, modal to the application once shown, and declines
    // after boundMs whether shown or not. True when the user accepted.
    bool ask(int boundMs);

    QString user() const;
    QString password() const;

    // Shown, and not yet given the keyboard.
    bool isHoldingBack() const { return m_holdingBack; }

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void appear();
    void takeKeyboard();
    void setUrgent(bool urgent);
    static quint32 activeForeignWindow();
    static void activate(quint32 window);

    QLineEdit* m_user;
    QLineEdit* m_password;
    QPointer<QWidget> m_owner; // the window the dialog belongs to
    bool m_answered = false;
    bool m_waitingForRestore = false;
    bool m_holdingBack = false;
    bool m_urgent = false;
    quint32 m_returnTo = 0; // the other program's window that was active when the user clicked the dialog
};
