#pragma once

#include <QDialog>
#include <QNetworkAccessManager>

class QLabel;
class QLineEdit;
class QPushButton;

// The address-echo URL, for a machine behind a router: a field for it and a button that asks it now and
// shows the address found, or why none was.
class AddressUrlDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AddressUrlDialog(const QString& url, QWidget* parent = nullptr);

    QString url() const;

private:
    void askNow();

    QLineEdit* m_url;
    QPushButton* m_ask;
    QLabel* m_answer;
    QNetworkAccessManager m_network;
    int m_asking = 0; // the ask whose answer is shown; older ones are dropped
};
