#include "app/HistoryDialog.h"

#include "settings/DateText.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QString kindText(History::Kind kind)
{
    switch (kind) {
    case History::Kind::Update:
        return QStringLiteral("更新");
    case History::Kind::Retry:
        return QStringLiteral("再試行");
    case History::Kind::Confirmation:
        return QStringLiteral("確認");
    case History::Kind::Error:
        return QStringLiteral("エラー");
    case History::Kind::Recovery:
        return QStringLiteral("復旧");
    }
    return QString();
}

QString timeText(const QDateTime& time)
{
    return time.isValid() ? dateToText(time) : QStringLiteral("なし");
}

QLabel* valueLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

HistoryDialog::HistoryDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("historyDialog"));
    setWindowTitle(QStringLiteral("Tolvane 履歴"));
    auto* layout = new QVBoxLayout(this);
    auto* state = new QFormLayout;
    m_registered = valueLabel(this, "registered");
    m_updated = valueLabel(this, "lastUpdate");
    m_confirmed = valueLabel(this, "lastConfirmation");
    m_nextRetry = valueLabel(this, "nextRetry");
    m_shownTitle = valueLabel(this, "shownTitle");
    state->addRow(QStringLiteral("登録したアドレス:"), m_registered);
    state->addRow(QStringLiteral("最後の更新:"), m_updated);
    state->addRow(QStringLiteral("最後の確認:"), m_confirmed);
    state->addRow(QStringLiteral("次の再試行:"), m_nextRetry);
    state->addRow(QStringLiteral("チェックページのタイトル:"), m_shownTitle);
    layout->addLayout(state);
    m_events = new QTreeWidget(this);
    m_events->setObjectName(QStringLiteral("events"));
    m_events->setRootIsDecorated(false);
    m_events->setHeaderLabels({QStringLiteral("時刻"), QStringLiteral("種類"), QStringLiteral("内容")});
    m_events->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_events->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    m_events->setAccessibleName(QStringLiteral("履歴"));
    layout->addWidget(m_events, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("閉じる"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(640, 420);
}

void HistoryDialog::show(const QList<History::Event>& events, const UpdateMonitor::Status& status)
{
    m_registered->setText(status.registered.isEmpty() ? QStringLiteral("なし") : status.registered);
    m_updated->setText(timeText(status.lastUpdate));
    m_confirmed->setText(timeText(status.lastConfirmation));
    m_nextRetry->setText(status.nextRetry.isValid() ? dateToText(status.nextRetry)
                                                    : QStringLiteral("なし (確認を待っていません)"));
    const bool waiting = status.nextRetry.isValid();
    m_shownTitle->setText(waiting && !status.shownTitle.isEmpty()
                              ? QStringLiteral("「") + status.shownTitle + QStringLiteral("」")
                              : QStringLiteral("—"));
    m_events->clear();
    QList<QTreeWidgetItem*> rows;
    for (auto it = events.crbegin(); it != events.crend(); ++it) {
        auto* row = new QTreeWidgetItem({dateToText(it->time), kindText(it->kind), it->text});
        row->setToolTip(2, it->text); // a long text is cut at the column's end
        rows.append(row);
    }
    m_events->addTopLevelItems(rows);
    QDialog::show();
    raise();
}
