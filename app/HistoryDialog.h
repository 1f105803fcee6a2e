#pragma once

#include "monitor/History.h"
#include "monitor/UpdateMonitor.h"

#include <QDialog>

class QLabel;
class QTreeWidget;

// The last events, newest first, under the state now: the address registered, the last confirmation, the
// next retry and, while unconfirmed, the title the check page shows.
class HistoryDialog : public QDialog
{
    Q_OBJECT

public:
    explicit HistoryDialog(QWidget* parent = nullptr);

    void show(const QList<History::Event>& events, const UpdateMonitor::Status& status);

private:
    QLabel* m_registered;
    QLabel* m_updated;
    QLabel* m_confirmed;
    QLabel* m_nextRetry;
    QLabel* m_shownTitle;
    QTreeWidget* m_events;
};
