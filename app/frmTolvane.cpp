#include "app/frmTolvane.h"

#include "app/AddressUrlDialog.h"
#include "app/HistoryDialog.h"
#include "app/TextField.h"
#include "app/Twips.h"
#include "browser/WebBrowser.h"
#include "browser/WindowSystem.h"
#include "core/EventLog.h"
#include "core/FailureReport.h"
#include "core/RuntimeError.h"
#include "core/UserNotices.h"
#include "monitor/History.h"
#include "monitor/UpdateMonitor.h"
#include "monitor/UpdateState.h"
#include "settings/DateText.h"
#include "settings/SettingsStore.h"

#include <QAccessibleWidget>
#include <QAction>
#include <QCloseEvent>
#include <QFont>
#include <QIcon>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int kTickMilliseconds = 30000;
constexpr int kCompactHeightTwips = 900;
constexpr int kFieldRowsTwips = 510; // both rows of fields, as the compact height must show them

TextField* makeField(QWidget* parent, const char* name, const QString& text, const QString& hint, int left, int top,
                     int width, int height)
{
    auto* field = new TextField(text, parent);
    field->setObjectName(QLatin1String(name));
    // Empty, a field says what belongs in it: on a first start all three are empty. The hints write URL one
    // way, and each is whole at the field's created width.
    field->setPlaceholderText(hint);
    // 270 twips leave 18 pixels: a thin border and a 12-pixel font keep Latin descenders and Japanese
    // glyphs whole, whatever size the desktop's own font has.
    QFont font = field->font();
    font.setPixelSize(12);
    field->setFont(font);
    field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #8a8a8a; padding: 0px 1px; }"));
    field->setGeometry(Twips::toPixels(left), Twips::toPixels(top), Twips::toPixels(width), Twips::toPixels(height));
    return field;
}

// A screen reader takes the program's window for a frame, as any application's main window.
QAccessibleInterface* windowAsFrame(const QString& className, QObject* object)
{
    return className == QLatin1String("frmTolvane")
               ? new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window)
               : nullptr;
}
void installWindowRole()
{
    QAccessible::installFactory(windowAsFrame);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installWindowRole)

frmTolvane::frmTolvane(Platform platform, QWidget* parent)
    : QWidget(parent), m_platform(std::move(platform)), UpdateState(StateIdle)
{
    setObjectName(QStringLiteral("frmTolvane"));
    setWindowTitle(QStringLiteral("Tolvane クイックアップデート"));
    // The icons are compiled into this static library, whose resources the linker would otherwise drop.
    Q_INIT_RESOURCE(tolvane);
    QIcon icon;
    for (const char* size : {"16", "32", "48"})
        icon.addFile(QStringLiteral(":/icons/tolvane-") + QLatin1String(size) + QStringLiteral(".png"));
    setWindowIcon(icon);
    resize(Twips::toPixels(6090), Twips::toPixels(3990));

    txtURL = makeField(this, "txtURL", QStringLiteral("クイックアップデートのURL"),
                       QStringLiteral("クイックアップデートのURL"), 0, 0, 5415, 270);
    WB = new WebBrowser(m_platform.enginePath, this);
    WB->setGeometry(0, Twips::toPixels(540), Twips::toPixels(6015), Twips::toPixels(3135));
    // 105 pixels hold eight characters of the fields' font: "チェックページのタイトル" would be cut.
    txtCheckTitle = makeField(this, "txtCheckTitle", QStringLiteral("チェックページのタイトル"),
                              QStringLiteral("期待するタイトル"), 0, 240, 1575, 270);
    txtCheckURL = makeField(this, "txtCheckURL", QStringLiteral("チェックページのＵＲＬ"),
                            QStringLiteral("チェックページのURL"), 1560, 240, 3855, 270);
    txtURL->setAccessibleName(QStringLiteral("クイックアップデートのURL"));
    WB->setAccessibleName(QStringLiteral("クイックアップデートのページ"));
    txtCheckTitle->setAccessibleName(QStringLiteral("チェックページのタイトル"));
    txtCheckURL->setAccessibleName(QStringLiteral("チェックページのURL"));
    setTabOrder(txtURL, WB);
    setTabOrder(WB, txtCheckTitle);
    setTabOrder(txtCheckTitle, txtCheckURL);
    txtURL->setFocus();

    // The double click's work from the keyboard: the expected-title field's menu and a shortcut. Its letter
    // is one that Qt's own entries above it (元に戻す(U) among them) do not use.
    auto* forceUpdate = new QAction(QStringLiteral("次の確認で更新する(&N)"), this);
    forceUpdate->setObjectName(QStringLiteral("forceUpdate"));
    forceUpdate->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U));
    forceUpdate->setShortcutContext(Qt::WindowShortcut);
    addAction(forceUpdate);
    txtCheckTitle->addMenuAction(forceUpdate);
    connect(forceUpdate, &QAction::triggered, this, &frmTolvane::txtCheckTitle_DblClick);

    auto* history = new QAction(QStringLiteral("履歴(&H)…"), this);
    history->setObjectName(QStringLiteral("history"));
    history->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    history->setShortcutContext(Qt::WindowShortcut);
    addAction(history);
    for (TextField* field : {txtURL, txtCheckTitle, txtCheckURL})
        field->addMenuAction(history);
    connect(history, &QAction::triggered, this, &frmTolvane::showHistory);
    // Behind a router: where the address the Internet sees is asked for, in a dialog of its own.
    auto* addressUrl = new QAction(QStringLiteral("外部から見たアドレスの確認URL(&A)…"), this);
    addressUrl->setObjectName(QStringLiteral("addressUrl"));
    txtURL->addMenuAction(addressUrl);
    connect(addressUrl, &QAction::triggered, this, &frmTolvane::editAddressUrl);

    tmrCheck = new QTimer(this);
    tmrCheck->setObjectName(QStringLiteral("tmrCheck"));
    tmrCheck->setInterval(kTickMilliseconds);

    m_monitor = std::make_unique<UpdateMonitor>(UpdateMonitor::Services{*this, *WB, m_platform.store, m_platform.clock,
                                                                        m_platform.lookup, m_platform.log,
                                                                        m_platform.notices, m_platform.history});

    connect(tmrCheck, &QTimer::timeout, this, &frmTolvane::tmrCheck_Timer);
    connect(WB, &WebBrowser::DocumentComplete, this, &frmTolvane::WB_DocumentComplete);
    connect(WB, &WebBrowser::engineFailed, this,
            [this](const QString& why) { reportFailure(m_platform.log, QStringLiteral("WB: ") + why); });
    connect(WB, &WebBrowser::dialogOpen, this, [this](bool open) {
        m_dialogOpen = open;
        // Asked while minimised, the user may not see the login at all; the desktop tells them.
        if (m_platform.notices != nullptr && open && isMinimized())
            m_platform.notices->begin(
                UserNotices::Episode::LoginWhileMinimised,
                QStringLiteral("サーバーがログインを求めています。Tolvane のウィンドウを開いてください。"));
        else if (m_platform.notices != nullptr && !open)
            m_platform.notices->end(UserNotices::Episode::LoginWhileMinimised);
        // A lookup that answers meanwhile waits too.
        m_monitor->setHeld(open);
        // The tick that waited runs once the dialog is gone, outside its event loop; missed ones are not made up.
        if (!open && m_tickWaiting) {
            m_tickWaiting = false;
            QTimer::singleShot(0, this, &frmTolvane::tmrCheck_Timer);
        }
    });
    connect(WB, &WebBrowser::storeProblem, this,
            [this](const QString& message) { reportFailure(m_platform.log, message); });
    connect(txtURL, &TextField::LostFocus, this, &frmTolvane::txtURL_LostFocus);
    connect(txtCheckTitle, &TextField::LostFocus, this, &frmTolvane::txtCheckTitle_LostFocus);
    connect(txtCheckURL, &TextField::LostFocus, this, &frmTolvane::txtCheckURL_LostFocus);
    connect(txtCheckTitle, &TextField::DblClick, this, &frmTolvane::txtCheckTitle_DblClick);

    Form_Load();
    for (TextField* field : {txtURL, txtCheckTitle, txtCheckURL})
        connect(field, &QLineEdit::textChanged, this, &frmTolvane::startMonitorWhenFilled);
}

frmTolvane::~frmTolvane()
{
    // Destroyed while shown: the focused field's edit is saved now, and no field may call back into this
    // half-destroyed window as QWidget takes the focus away.
    saveFocusedField();
    for (TextField* field : {txtURL, txtCheckTitle, txtCheckURL})
        disconnect(field, nullptr, this, nullptr);
    // The browser goes while the window is whole: its last write, of the cookies, may have a failure to tell.
    delete WB;
    WB = nullptr;
}

template <typename Work> void frmTolvane::runReportingFailure(const char* handler, Work&& work)
{
    try {
        work();
    } catch (...) {
        reportFailure(m_platform.log, QLatin1String(handler) + QStringLiteral(": ") + currentError().text());
    }
}

void frmTolvane::Form_Load()
{
    runReportingFailure("Form_Load", [this] {
        txtURL->setText(Settings::read(m_platform.store, Settings::Key::URL));
        txtCheckTitle->setText(Settings::read(m_platform.store, Settings::Key::CheckTitle));
        txtCheckURL->setText(Settings::read(m_platform.store, Settings::Key::CheckURL));
    });
    // Show each text from its beginning, not scrolled to its end.
    for (TextField* field : {txtURL, txtCheckTitle, txtCheckURL})
        field->setCursorPosition(0);
    UpdateState = StateIdle;
    if (allFieldsFilled())
        tmrCheck->start();
    else
        tmrCheck->stop();
}

bool frmTolvane::allFieldsFilled() const
{
    return !txtURL->text().isEmpty() && !txtCheckTitle->text().isEmpty() && !txtCheckURL->text().isEmpty();
}

void frmTolvane::startMonitorWhenFilled()
{
    // A user who fills the fields on a first start expects the program to begin working without a restart:
    // the first tick comes one interval later. Emptying a field does not stop a running monitor.
    if (!tmrCheck->isActive() && allFieldsFilled())
        tmrCheck->start();
}

int frmTolvane::frameHeight() const
{
    return frameGeometry().height() - height();
}

void frmTolvane::Form_Resize()
{
    if (isMinimized())
        return;
    m_laidOutFrameHeight = frameHeight();
    const int innerWidth = width();
    txtURL->resize(innerWidth, txtURL->height());
    txtCheckURL->resize(std::max(0, innerWidth - txtCheckURL->x()), txtCheckURL->height());
    if (WB->isBrowserVisible()) {
        WB->resize(innerWidth, std::max(0, height() - WB->y()));
        return;
    }
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return; // the window system decides that height
    // A frame taller than the one the compact height was made for would cut off the second row of fields.
    // The window manager draws its frame in the screen's own pixels whatever Qt's scale, so it is counted in
    // those: at scale 2 the 900 twips then still hold the frame and the two rows, with no band below them.
    const int frameOnScreen = qRound(m_laidOutFrameHeight * devicePixelRatioF());
    const int inner = std::max(Twips::toPixels(kCompactHeightTwips) - frameOnScreen, Twips::toPixels(kFieldRowsTwips));
    setOuterHeightTwips(Twips::fromPixels(inner + m_laidOutFrameHeight));
}

void frmTolvane::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Form_Resize();
}

void frmTolvane::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // The window manager's frame becomes known only after the window is shown; lay out again for it.
    if (frameHeight() != m_laidOutFrameHeight)
        Form_Resize();
}

void frmTolvane::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // Wayland tells no position, so no move follows the decoration's arrival; the first paint comes after it.
    if (frameHeight() != m_laidOutFrameHeight)
        QTimer::singleShot(0, this, [this] {
            if (frameHeight() != m_laidOutFrameHeight)
                Form_Resize();
        });
}

void frmTolvane::saveFocusedField()
{
    // An edit still in its field reaches the store as the window closes.
    auto* field = qobject_cast<TextField*>(focusWidget());
    if (field != nullptr && field->isModified())
        emit field->LostFocus();
}

void frmTolvane::closeEvent(QCloseEvent* event)
{
    saveFocusedField();
    QWidget::closeEvent(event);
}

void frmTolvane::setOuterHeightTwips(int twips)
{
    const int inner = std::max(0, Twips::toPixels(twips) - frameHeight());
    if (!WB->isBrowserVisible()) {
        // Compact, the height is fixed in the window's size hints too: the window manager keeps it during an
        // interactive resize, when a resize from here would be ignored. Without a window system there are
        // no hints to give.
        if (!hasWindowSystem()) {
            if (height() != inner)
                resize(width(), inner);
            return;
        }
        if (minimumHeight() != inner || maximumHeight() != inner)
            setFixedHeight(inner);
        // Without a window manager, or under one that ignores the hints, a configure request changes the
        // height all the same: it is taken back. A height the window system gives again in answer is kept,
        // since asking again would only repeat the exchange.
        if (height() == inner) {
            m_heightTakenBack = -1;
        } else if (height() != m_heightTakenBack) {
            m_heightTakenBack = height();
            resize(width(), inner);
        }
        return;
    }
    if (maximumHeight() != QWIDGETSIZE_MAX) {
        setMinimumHeight(0);
        setMaximumHeight(QWIDGETSIZE_MAX);
    }
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) {
        // A new size would bring a minimised window back up (X maps it again); the window gets its height
        // when the user restores it.
        m_heightOnRestoreTwips = twips;
        return;
    }
    m_heightOnRestoreTwips = 0;
    if (height() != inner)
        resize(width(), inner);
}

void frmTolvane::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || m_heightOnRestoreTwips == 0)
        return;
    // The window system restores the old size after the state; the height waiting for it comes after that.
    QTimer::singleShot(0, this, [this] {
        if (m_heightOnRestoreTwips != 0 &&
            !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
            setOuterHeightTwips(m_heightOnRestoreTwips);
    });
}

bool frmTolvane::focusNextPrevChild(bool next)
{
    // Tab goes txtURL, the browser once it is shown, txtCheckTitle, txtCheckURL. The page's own widgets come
    // and go with its pages, so the order is kept here rather than in Qt's focus chain; a page hands the
    // focus on through here as well when Tab leaves its last element.
    QList<QWidget*> order{txtURL, txtCheckTitle, txtCheckURL};
    if (WB->isBrowserVisible() && WB->focusProxy() != nullptr)
        order.insert(1, WB);
    QWidget* current = focusWidget();
    qsizetype at = -1;
    for (qsizetype i = 0; i < order.size(); ++i) {
        if (order[i] == current || order[i]->isAncestorOf(current))
            at = i;
    }
    if (at < 0)
        return QWidget::focusNextPrevChild(next);
    const qsizetype to = (at + (next ? 1 : order.size() - 1)) % order.size();
    order[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

QList<QPair<QString, QString>> frmTolvane::valuesToKeep() const
{
    QList<QPair<QString, QString>> values{{Settings::keyName(Settings::Key::URL), txtURL->text()},
                                          {Settings::keyName(Settings::Key::CheckTitle), txtCheckTitle->text()},
                                          {Settings::keyName(Settings::Key::CheckURL), txtCheckURL->text()}};
    if (const auto& unsaved = m_monitor->unsaved()) {
        values.append({Settings::keyName(Settings::Key::IPAddress), unsaved->address});
        values.append({Settings::keyName(Settings::Key::UpTime), dateToText(unsaved->time)});
    }
    return values;
}

QString frmTolvane::updateUrlText() const
{
    // The monitor reads the update URL as it makes an update, and only then: a forced one is under way.
    txtURL->setNote(QString());
    return txtURL->text();
}

QString frmTolvane::checkTitleText() const
{
    return txtCheckTitle->text();
}

QString frmTolvane::checkUrlText() const
{
    return txtCheckURL->text();
}

void frmTolvane::tmrCheck_Timer()
{
    // Run inside the login dialog's event loop, a tick would record an update whose request cannot leave
    // until the dialog is answered; it waits for the dialog instead.
    if (m_dialogOpen) {
        m_tickWaiting = true;
        return;
    }
    m_monitor->tmrCheck_Timer(UpdateState);
}

void frmTolvane::WB_DocumentComplete()
{
    const qint32 before = UpdateState;
    runReportingFailure("WB_DocumentComplete", [this] { m_monitor->WB_DocumentComplete(UpdateState); });
    // Confirmed, the page will not change for hours: it rests until the user reaches for it or the next update.
    if (before == StateChecking && UpdateState == StateIdle)
        WB->rest();
}

void frmTolvane::saveField(Settings::Key key, TextField* field, const char* handler)
{
    bool saved = false;
    runReportingFailure(handler, [&] {
        Settings::write(m_platform.store, key, field->text());
        field->saved();
        saved = true;
    });
    if (m_platform.notices == nullptr)
        return;
    if (saved)
        m_platform.notices->end(UserNotices::Episode::SettingsUnkept);
    else
        m_platform.notices->begin(UserNotices::Episode::SettingsUnkept,
                                  QStringLiteral("入力した設定を保存できません。次の起動では元の設定に戻ります。"));
}

void frmTolvane::showHistory()
{
    runReportingFailure("showHistory", [this] {
        if (m_history == nullptr)
            m_history = new HistoryDialog(this);
        m_history->show(m_platform.history != nullptr ? m_platform.history->events() : QList<History::Event>(),
                        m_monitor->status(UpdateState));
    });
}

void frmTolvane::bringForward()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void frmTolvane::txtURL_LostFocus()
{
    saveField(Settings::Key::URL, txtURL, "txtURL_LostFocus");
}

void frmTolvane::txtCheckTitle_LostFocus()
{
    saveField(Settings::Key::CheckTitle, txtCheckTitle, "txtCheckTitle_LostFocus");
}

void frmTolvane::txtCheckURL_LostFocus()
{
    saveField(Settings::Key::CheckURL, txtCheckURL, "txtCheckURL_LostFocus");
}

void frmTolvane::editAddressUrl()
{
    QString url;
    runReportingFailure("editAddressUrl", [&] { url = Settings::read(m_platform.store, Settings::Key::AddressURL); });
    // Window-modal without a loop of its own, so the ticks and the page go on meanwhile.
    auto* dialog = new AddressUrlDialog(url, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        runReportingFailure("editAddressUrl",
                            [&] { Settings::write(m_platform.store, Settings::Key::AddressURL, dialog->url()); });
    });
    dialog->open();
}

void frmTolvane::txtCheckTitle_DblClick()
{
    // Made at the next tick even when the store cannot keep the marker. Up to 30 s may pass until then: the
    // update field says so at once, beside the address it will open.
    m_monitor->forceUpdate();
    txtURL->setNote(QStringLiteral("次の確認で更新します"));
    runReportingFailure("txtCheckTitle_DblClick", [this] {
        Settings::write(m_platform.store, Settings::Key::IPAddress, QLatin1String(Settings::ForceUpdateMarker));
    });
}
