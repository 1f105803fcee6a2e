/*
 * Lets the user edit a URL and try it before accepting the dialog. A click on the ask button sends
 * the field's current text through NetworkAddressQuery, and the callback writes the address or the
 * refusal into the label below. The caller reads the text back through url(), which gives the
 * field as it stands, whether or not it was ever asked.
 */
#include "app/AddressUrlDialog.h"

#include "address/NetworkAddressQuery.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

AddressUrlDialog::AddressUrlDialog(const QString& url, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AddressUrlDialog"));
    setWindowTitle(QStringLiteral("外部から見たアドレスの確認URL"));
    auto* layout = new QVBoxLayout(this);
    auto* explanation =
        new QLabel(QStringLiteral("ルーターの内側にあるマシンでは、外部から見たアドレスを返すURLを入れてください。"
                                  "空欄のときは、このマシン自身のアドレスを登録します。"),
                   this);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    m_url = new QLineEdit(url, this);
    m_url->setObjectName(QStringLiteral("txtAddressURL"));
    m_url->setAccessibleName(QStringLiteral("外部から見たアドレスの確認URL"));
    m_url->setMinimumWidth(360);
    explanation->setBuddy(m_url);
    layout->addWidget(m_url);
    m_ask = new QPushButton(QStringLiteral("今すぐ確認(&T)"), this);
    m_ask->setObjectName(QStringLiteral("cmdAskNow"));
    // Push buttons in a QDialog are auto-default, so without this Enter could start an ask instead
    // of accepting the dialog.
    m_ask->setAutoDefault(false);
    layout->addWidget(m_ask, 0, Qt::AlignLeft);
    m_answer = new QLabel(this);
    m_answer->setObjectName(QStringLiteral("lblAnswer"));
    m_answer->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_answer);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_ask, &QPushButton::clicked, this, &AddressUrlDialog::askNow);
}

QString AddressUrlDialog::url() const
{
    return m_url->text();
}

void AddressUrlDialog::askNow()
{
    // Counted before the empty check, so that a click on an emptied field also outdates an ask
    // still under way.
    const int asking = ++m_asking;
    if (m_url->text().isEmpty()) {
        m_answer->setText(QStringLiteral("URLが空欄です。このマシン自身のアドレスを登録します。"));
        return;
    }
    m_answer->setText(QStringLiteral("確認しています…"));
    NetworkAddressQuery::ask(m_network, m_url->text(), this, [this, asking](const AddressAnswer& answer) {
        // After two quick clicks m_asking is 2, so the answer that captured 1 is dropped even if
        // it arrives last.
        if (asking != m_asking)
            return;
        m_answer->setText(answer.accepted() ? QStringLiteral("外部から見たアドレス: ") + answer.address
                                            : QStringLiteral("アドレスが得られません: ") + answer.refusal);
    });
}
