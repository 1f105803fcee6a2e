#pragma once

#include "monitor/MonitorWindow.h"
#include "settings/SettingsKeys.h"

#include <QString>
#include <QWidget>

#include <memory>

class AddressSource;
class Clock;
class EventLog;
class HistoryDialog;
class History;
class UserNotices;
class QTimer;
class SettingsStore;
class TextField;
class UpdateMonitor;
class WebBrowser;

// The program's only window: the three fields, the timer and the browser, with a handler for each pair of
// control and event. The handlers hand their work to the monitor and the settings store.
class frmTolvane : public QWidget, private MonitorWindow
{
    Q_OBJECT

public:
    struct Platform
    {
        SettingsStore& store;
        EventLog& log;
        Clock& clock;
        AddressSource& lookup; // the machine's address, for the monitor's ticks
        QString enginePath;
        UserNotices* notices = nullptr; // the desktop's notifications, where there are any
        History* history = nullptr;     // the events the user can read back
    };

    explicit frmTolvane(Platform platform, QWidget* parent = nullptr);
    ~frmTolvane() override;

    qint32 updateState() const { return UpdateState; }
    // What a settings file written anew must hold: the three fields' texts and the update the store refused.
    QList<QPair<QString, QString>> valuesToKeep() const;

public slots:
    // The user asked for the window from outside it (a notification): it comes forward, restored.
    void bringForward();
    // The events kept and the state now, in a window of their own that the ticks go on under.
    void showHistory();
    void tmrCheck_Timer();
    void WB_DocumentComplete();
    void txtURL_LostFocus();
    void txtCheckTitle_LostFocus();
    void txtCheckURL_LostFocus();
    void txtCheckTitle_DblClick();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void Form_Load();
    void Form_Resize();
    bool allFieldsFilled() const;
    void startMonitorWhenFilled();
    void editAddressUrl();

    QString updateUrlText() const override;
    QString checkTitleText() const override;
    QString checkUrlText() const override;
    void setOuterHeightTwips(int twips) override;

    int frameHeight() const;
    void saveFocusedField();
    void saveField(Settings::Key key, TextField* field, const char* handler);
    // Runs a handler's work so that no failure leaves it: a failure is reported in the log and on standard
    // error, and the program goes on.
    template <typename Work> void runReportingFailure(const char* handler, Work&& work);

    Platform m_platform;
    qint32 UpdateState;

    TextField* txtURL;
    WebBrowser* WB;
    TextField* txtCheckTitle;
    TextField* txtCheckURL;
    QTimer* tmrCheck;

    std::unique_ptr<UpdateMonitor> m_monitor;
    HistoryDialog* m_history = nullptr;
    int m_laidOutFrameHeight = -1;
    int m_heightOnRestoreTwips = 0; // asked for while minimised or maximised
    int m_heightTakenBack = -1;     // the compact height was last asked for in place of this one
    bool m_dialogOpen = false;      // the browser's login dialog runs the event loop
    bool m_tickWaiting = false;     // a tick fell due meanwhile
};
