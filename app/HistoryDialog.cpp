#include "app/HistoryDialog.h"

#include "settings/DateText.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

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

constexpr int kTextColumn = 2;

// The tree sizes its rows as if its columns had no width, so a wrapped text would be cut at the row's end:
// each row is as tall as its text needs at its column's width. The other columns fit their contents.
class WrappingDelegate : public QStyledItemDelegate
{
public:
    explicit WrappingDelegate(QTreeView* view) : QStyledItemDelegate(view), m_view(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index); // one line, with the cell's margins
        if (index.column() != kTextColumn)
            return size;
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        // The style's margin on either side of an item's text, as it lays the text out when it draws it.
        const int margin = m_view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, &item, m_view) + 1;
        const int width = std::max(1, m_view->columnWidth(index.column()) - 2 * margin);
        const QFontMetrics metrics(item.font);
        const QRect text = metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, item.text);
        size.setHeight(std::max(size.height(), size.height() - metrics.height() + text.height()));
        return size;
    }

private:
    QTreeView* m_view;
};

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
    // A text longer than its column goes on in the lines below, never cut with "…": each row reads whole,
    // as the arrow keys go through them too.
    m_events->setWordWrap(true);
    m_events->setTextElideMode(Qt::ElideNone);
    m_events->setItemDelegate(new WrappingDelegate(m_events));
    // The rows' heights are kept once measured: a column made wider or narrower measures them again.
    connect(m_events->header(), &QHeaderView::sectionResized, m_events, [this](int column) {
        if (column == kTextColumn)
            m_events->doItemsLayout();
    });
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
        row->setToolTip(kTextColumn, it->text);
        rows.append(row);
    }
    m_events->addTopLevelItems(rows);
    QDialog::show();
    raise();
}
