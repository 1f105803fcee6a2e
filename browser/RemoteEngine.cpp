#include "browser/RemoteEngine.h"

#include "browser/CookieJar.h"
#include "browser/HostProcess.h"
#include "browser/LoadBound.h"
#include "browser/LoginDialog.h"
#include "browser/PageViews.h"
#include "browser/RemoteAccessibility.h"
#include "browser/WindowSystem.h"
#include "browser/channel/HostInput.h"
#include "browser/channel/HostSchema.h"
#include "core/RuntimeError.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QNetworkCookie>
#include <QPainter>
#include <QStackedLayout>
#include <QToolTip>
#include <QUrl>

#include <cmath>

namespace {

// How much longer than the host's own bound the window waits for a navigation before it ends the host.
constexpr int kHostGraceMs = 2000;
// Resting, the picture is the page as it settled: no new frame for this long, or at most the longer wait.
constexpr int kSettledMs = 300;
constexpr int kLongestSettleMs = 3000;
// A host told to quit that is still there after this is ended.
constexpr int kQuitBoundMs = 3000;
// A resize while the page rests has settled after this long without another.
constexpr int kResizeSettledMs = 400;
// The most of the user's input held for a page that is not back yet: a key is two messages.
constexpr qsizetype kMostHeld = 512;

const char kNoAnswer[] = "ページが応答しません";

// How long a page the user woke is left alone before it rests again: two minutes, or TOLVANE_IDLE_REST_MS
// for tests.
int idleRestMs()
{
    bool ok = false;
    const int configured = qEnvironmentVariableIntValue("TOLVANE_IDLE_REST_MS", &ok);
    return ok && configured > 0 ? configured : 120000;
}

// The still picture's name for a screen reader: the page's title, or what it is where the page has none.
QString stillName(const QString& title)
{
    return title.trimmed().isEmpty() ? QStringLiteral("ページ") : title;
}

bool isUserInput(quint32 kind)
{
    return kind == HostSchema::Input || kind == HostSchema::PopupInput || kind == HostSchema::InputMethod ||
           kind == HostSchema::AccessibilityAction;
}

bool isMouseMove(const QByteArray& input)
{
    QDataStream in(input);
    qint32 type = 0;
    in >> type;
    return type == QEvent::MouseMove;
}

} // namespace

RemoteEngine::RemoteEngine(QString hostPath, QWidget* parent, Notices notices)
    : m_hostPath(std::move(hostPath)), m_notices(std::move(notices))
{
    m_container = new QWidget(parent);
    m_layers = new QStackedLayout(m_container);
    m_layers->setContentsMargins(0, 0, 0, 0);
    // The still picture comes first among the container's children, so that the page, the one of the two
    // that takes the focus at first, is the container's last stop in the window's Tab order.
    m_still = new QLabel(m_container);
    m_still->setObjectName(QStringLiteral("WBStill"));
    m_still->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_still->setStyleSheet(QStringLiteral("QLabel { background: white; }"));
    m_still->setFocusPolicy(Qt::NoFocus); // reachable only while it is shown
    m_still->setAccessibleName(QStringLiteral("ページ"));
    m_still->setAccessibleDescription(QStringLiteral("クリックするかキーを押すと、ページをもう一度読み込みます"));
    m_still->installEventFilter(this);
    m_container->installEventFilter(this);
    m_view = new PageView(m_frame, m_container);
    m_view->installEventFilter(this);
    connect(m_view, &HostView::message, this, &RemoteEngine::send);
    connect(m_view, &PageView::resized, this, &RemoteEngine::sendSize);
    m_layers->addWidget(m_view);
    m_layers->addWidget(m_still);
    m_layers->setCurrentWidget(m_view);
    m_accessibility = new RemoteAccessibility(
        m_view, m_still, [this](quint32 kind, const QByteArray& payload) { send(kind, payload); },
        [this] { wakeSoon(); }, this);
    m_container->setFocusProxy(m_view);

    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, &RemoteEngine::onBound);
    m_settle.setInterval(50);
    connect(&m_settle, &QTimer::timeout, this, &RemoteEngine::settleRest);
    m_idleRest.setSingleShot(true);
    connect(&m_idleRest, &QTimer::timeout, this, &RemoteEngine::restWhenIdle);
    m_resized.setSingleShot(true);
    m_resized.setInterval(kResizeSettledMs);
    connect(&m_resized, &QTimer::timeout, this, &RemoteEngine::refresh);
    m_sinceFrame.start();
    // The page pastes what the window's clipboard and selection hold now, whoever set them.
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, &RemoteEngine::sendClipboard);
}

RemoteEngine::~RemoteEngine()
{
    if (m_login)
        m_login->reject();
    // Told to quit, the host ends by itself; one that does not end soon is ended. Its end is no loss.
    if (m_host != nullptr && (m_state == State::Ready || m_state == State::Pending)) {
        HostProcess* host = m_host;
        m_host = nullptr;
        host->disconnect(this);
        host->quit(kQuitBoundMs);
        host->waitForEnd(kQuitBoundMs);
    }
    endHost();
    delete m_container;
    // The hosts still quitting are this one's children, ended as they go.
}

QWidget* RemoteEngine::widget()
{
    return m_container;
}

qint64 RemoteEngine::hostProcessId() const
{
    return m_host != nullptr ? m_host->processId() : 0;
}

void RemoteEngine::send(quint32 kind, const QByteArray& payload)
{
    // The user is using the page: a rest after a wake waits for two minutes without input.
    if (isUserInput(kind) && m_idleRest.isActive())
        m_idleRest.start();
    if (kind == HostSchema::PopupClose && m_popup)
        m_popupDismissed = m_popup->serial();
    if (isUserInput(kind) && (m_holding || m_state == State::Starting)) {
        hold(kind, payload);
        return;
    }
    if (m_host == nullptr || m_host->channel() == nullptr || (m_state != State::Ready && m_state != State::Pending))
        return;
    m_host->channel()->send(kind, payload);
}

void RemoteEngine::hold(quint32 kind, const QByteArray& payload)
{
    // The pointer's moves and a popup's input mean nothing to the page that comes back.
    if (kind == HostSchema::PopupInput || (kind == HostSchema::Input && isMouseMove(payload)) ||
        m_held.size() >= kMostHeld)
        return;
    m_holding = true;
    m_held.append({kind, payload});
}

void RemoteEngine::deliverHeld()
{
    m_holding = false;
    for (const auto& [kind, payload] : std::exchange(m_held, {}))
        send(kind, payload);
}

void RemoteEngine::sendClipboard(QClipboard::Mode mode)
{
    // Read only while a page is there to paste it: resting, the window reads nobody's clipboard.
    if (m_settingClipboard || m_host == nullptr || (m_state != State::Ready && m_state != State::Pending))
        return;
    if (mode != QClipboard::Clipboard &&
        (mode != QClipboard::Selection || !QGuiApplication::clipboard()->supportsSelection()))
        return;
    // One too long to cross pastes nothing.
    QString text = QGuiApplication::clipboard()->text(mode);
    if (text.size() > HostSchema::kLongestClipboard)
        text.clear();
    send(mode == QClipboard::Clipboard ? HostSchema::ClipboardSet : HostSchema::SelectionSet, HostChannel::pack(text));
}

void RemoteEngine::sendSize()
{
    const QSize size = m_container->size().boundedTo(QSize(HostSchema::kLargestSide, HostSchema::kLargestSide));
    if (m_host == nullptr || (m_state != State::Ready && m_state != State::Pending))
        return;
    m_largestSent = m_largestSent.expandedTo(size);
    send(HostSchema::Resize, HostChannel::pack(size));
}

QSize RemoteEngine::largestFrame() const
{
    // The largest size the host was told, in its device pixels, with a pixel of rounding either way.
    const qreal ratio = m_host != nullptr ? m_host->ratio() : 1;
    return QSize(std::min<int>(HostSchema::kLargestSide, int(std::ceil(m_largestSent.width() * ratio)) + 2),
                 std::min<int>(HostSchema::kLargestSide, int(std::ceil(m_largestSent.height() * ratio)) + 2));
}

void RemoteEngine::startHost()
{
    m_host = new HostProcess(
        m_hostPath, m_container->devicePixelRatioF(), [this](HostChannel::Message& message) { onMessage(message); },
        this);
    ++m_hostNumber;
    connect(m_host, &HostProcess::lost, this, &RemoteEngine::hostLost);
    m_state = State::Starting;
    m_largestSent = QSize();
    // Navigations before this host are not its to complete, and its popups are numbered anew.
    m_answered = m_navigation;
    m_popupSerial = 0;
    m_popupDismissed = 0;
    m_host->start();
}

void RemoteEngine::endHost()
{
    shutPopup();
    if (m_popup)
        m_popup->frame().clear();
    if (m_state != State::Resting)
        m_state = State::Stopped;
    if (m_host == nullptr)
        return;
    HostProcess* host = m_host;
    m_host = nullptr;
    host->disconnect(this);
    host->end();
    host->deleteLater();
    m_frame.release();
    m_accessibility->hostGone();
}

void RemoteEngine::hostLost(const QString& why)
{
    const bool refreshing = std::exchange(m_refreshing, false);
    endHost();
    m_held.clear();
    m_holding = false;
    if (m_login) {
        m_loginCancelled = true;
        m_login->reject();
    }
    if (m_notices.failure)
        m_notices.failure(RuntimeError(ErrorNumber::AutomationError, why).text());
    m_view->setInputMethodState(false, {}, {}, 0, 0);
    if (refreshing) {
        // Nobody asked for that load: the picture stays as it was.
        m_pending = 0;
        m_bound.stop();
        m_state = State::Resting;
        m_frame.clear();
        return;
    }
    if (m_pending != 0) {
        m_loadFailure = QString::fromUtf8(kNoAnswer);
        complete(QString::fromUtf8(kNoAnswer));
    }
}

void RemoteEngine::refuse(quint32 kind, const QString& why)
{
    hostLost(QStringLiteral("ページのプロセスが決まりに外れたものを送りました: ") + HostSchema::nameOf(kind) +
             QStringLiteral(": ") + why);
}

void RemoteEngine::navigate(const QString& address)
{
    // A host that is not there fails the call, as a missing library did.
    const QFileInfo executable(m_hostPath);
    if (!executable.isFile() || !executable.isExecutable())
        throw RuntimeError(ErrorNumber::CannotCreateObject, m_hostPath);
    wake(false);
    load(address);
    if (m_idleRest.isActive())
        m_idleRest.start();
}

void RemoteEngine::load(const QString& address)
{
    m_settle.stop();
    if (m_host != nullptr) {
        if (m_host->wornOut() || !qFuzzyCompare(m_host->ratio(), m_container->devicePixelRatioF())) {
            // Worn out by a load the bound ended, or drawing at a scale the window no longer has.
            endHost();
        } else if (m_state == State::Ready && !m_host->stillWhole()) {
            hostLost(QStringLiteral("ページの描画プロセスが失われました"));
        }
    }
    if (m_host == nullptr)
        startHost();
    const quint64 serial = ++m_navigation;
    // The bound runs from the first navigation still pending; a later one does not put it off.
    if (m_pending == 0)
        m_bound.start(loadBoundMs() + kHostGraceMs);
    m_pending = serial;
    // Far longer than the engine loads, an address is cut to what crosses: the host refuses it all the same.
    m_address = address.left(HostSchema::kLongestNavigation);
    if (m_state == State::Ready || m_state == State::Pending) {
        m_state = State::Pending;
        send(HostSchema::Navigate, HostChannel::pack(serial, m_address));
    }
}

void RemoteEngine::complete(const QString& title)
{
    m_pending = 0;
    m_bound.stop();
    if (m_state == State::Pending)
        m_state = State::Ready;
    m_title = title;
    if (m_state == State::Resting)
        m_still->setAccessibleName(stillName(title));
    // The page is back: what the user did meanwhile reaches it before anything else happens.
    if (m_state == State::Ready)
        deliverHeld();
    m_notices.documentComplete();
}

void RemoteEngine::onBound()
{
    if (m_pending != 0)
        hostLost(QStringLiteral("ページのプロセスが応答しません"));
}

void RemoteEngine::onMessage(HostChannel::Message& message)
{
    using namespace HostSchema;
    const QByteArray& payload = message.payload;
    // A host says it is ready before anything else.
    if ((m_state == State::Starting) != (message.kind == Ready)) {
        refuse(message.kind,
               m_state == State::Starting ? QStringLiteral("準備ができる前に来ました") : QStringLiteral("二度目です"));
        return;
    }
    switch (message.kind) {
    case Ready:
        onReady(payload);
        break;
    case CookieAdded:
    case CookieRemoved: {
        QByteArray form;
        if (m_jar == nullptr || !HostChannel::unpack(payload, form))
            break;
        for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(form)) {
            if (message.kind == CookieAdded)
                m_jar->insert(cookie);
            else
                m_jar->remove(cookie);
        }
        break;
    }
    case Completed:
        onCompleted(payload);
        break;
    case ScrollBars:
        HostChannel::unpack(payload, m_scrollBars);
        break;
    case TitleChanged:
        HostChannel::unpack(payload, m_title);
        break;
    case Frame:
        onFrame(payload, message.fd);
        break;
    case CursorShape: {
        qint32 shape = Qt::ArrowCursor;
        if (HostChannel::unpack(payload, shape))
            m_view->setCursor(Qt::CursorShape(shape));
        break;
    }
    case ToolTip: {
        QString text;
        if (!HostChannel::unpack(payload, text))
            break;
        // The page's tooltip belongs to a part of the page: it goes when the pointer leaves that part, though
        // it stays over the same widget here.
        if (QToolTip::isVisible() && QToolTip::text() == m_view->toolTip() && text != m_view->toolTip())
            QToolTip::hideText();
        m_view->setToolTip(text);
        break;
    }
    case FocusLeaves: {
        bool forward = true;
        if (HostChannel::unpack(payload, forward) && m_view->hasFocus())
            m_view->leave(forward);
        break;
    }
    case LoginAsked:
        onLoginAsked(payload);
        break;
    case LoginClosed:
        if (m_login) {
            m_loginCancelled = true;
            m_login->reject();
        }
        break;
    case Menu:
        onMenu(payload);
        break;
    case PopupFrame:
        onPopupFrame(payload, message.fd);
        break;
    case PopupClosed: {
        quint32 serial = 0;
        if (HostChannel::unpack(payload, serial) && m_popup && m_popup->serial() == serial)
            m_popup->shut();
        break;
    }
    case Clipboard:
    case Selection: {
        const QClipboard::Mode mode = message.kind == Clipboard ? QClipboard::Clipboard : QClipboard::Selection;
        QString text;
        if (!HostChannel::unpack(payload, text) ||
            (mode == QClipboard::Selection && !QGuiApplication::clipboard()->supportsSelection()))
            break;
        m_settingClipboard = true;
        QGuiApplication::clipboard()->setText(text, mode);
        m_settingClipboard = false;
        break;
    }
    case AccessibilityTree: {
        QString problem;
        if (!m_accessibility->take(payload, &problem))
            refuse(AccessibilityTree, problem);
        break;
    }
    case InputMethodState: {
        bool enabled = false;
        QRect cursor;
        QString surrounding;
        qint32 position = 0;
        qint32 anchor = 0;
        if (HostChannel::unpack(payload, enabled, cursor, surrounding, position, anchor))
            m_view->setInputMethodState(enabled, cursor, surrounding, position, anchor);
        break;
    }
    default:
        break;
    }
}

void RemoteEngine::onReady(const QByteArray& payload)
{
    quint32 version = 0;
    HostChannel::unpack(payload, version);
    if (version != HostSchema::kProtocolVersion) {
        // A helper of another build beside the program: nothing it says can be read.
        hostLost(QStringLiteral("ページのプロセスの版 %1 がこのプログラムの版 %2 と違います")
                     .arg(version)
                     .arg(HostSchema::kProtocolVersion));
        return;
    }
    m_state = State::Ready;
    sendSize();
    // The kept cookies first: the channel keeps the order, so the store has them before the navigation.
    if (m_jar == nullptr)
        m_jar = new CookieJar(CookieJar::defaultFile(), m_notices.storeProblem, this);
    m_jar->flush();
    QList<QByteArray> forms;
    for (const QNetworkCookie& cookie : m_jar->load()) {
        const QByteArray form = cookie.toRawForm(QNetworkCookie::Full);
        if (form.size() <= HostSchema::kLongestCookie && forms.size() < HostSchema::kMostCookies)
            forms.append(form);
    }
    send(HostSchema::Cookies, HostChannel::pack(forms));
    if (m_pending != 0) {
        m_state = State::Pending;
        send(HostSchema::Navigate, HostChannel::pack(m_pending, m_address));
    }
    sendClipboard(QClipboard::Clipboard);
    sendClipboard(QClipboard::Selection);
    if (m_view->hasFocus())
        send(HostSchema::FocusIn, HostChannel::pack(qint32(Qt::OtherFocusReason)));
    m_accessibility->hostReady();
}

void RemoteEngine::onCompleted(const QByteArray& payload)
{
    quint64 serial = 0;
    QString title;
    QString url;
    bool timedOut = false;
    QString failure;
    HostChannel::unpack(payload, serial, title, url, timedOut, failure);
    if (serial == 0) {
        // A load the page or the user began in it; one the window asked for completes by its own serial.
        if (m_pending != 0)
            return;
    } else {
        // Each navigation is completed once, in the order sent, and only one the window sent.
        if (serial <= m_answered || serial > m_navigation) {
            refuse(HostSchema::Completed, QStringLiteral("移動 %1 を完了できません").arg(serial));
            return;
        }
        m_answered = serial;
        if (serial != m_pending)
            return; // cut short by a later navigation, whose completion comes
        if (timedOut)
            m_host->wearOut();
    }
    // The helpers that showed the page are noted, so that their loss is seen at the next navigation.
    m_host->stillWhole();
    if (m_refreshing && serial != 0) {
        // Nobody navigated: the page is drawn at its new size, and rests again; one that did not load leaves
        // the picture as it was.
        m_pending = 0;
        m_bound.stop();
        m_state = State::Ready;
        if (timedOut || !failure.isEmpty())
            endRefresh();
        else
            rest();
        return;
    }
    m_url = url;
    m_loadFailure = failure;
    complete(title);
}

void RemoteEngine::onFrame(const QByteArray& payload, int fd)
{
    QSize size;
    qreal ratio = 1;
    QList<QRect> rects;
    HostChannel::unpack(payload, size, ratio, rects);
    if (!qFuzzyCompare(ratio, m_host->ratio())) {
        refuse(HostSchema::Frame, QStringLiteral("倍率 %1 で描かれています").arg(ratio));
        return;
    }
    QRegion changed;
    const QString wrong = m_frame.take(size, ratio, rects, fd, largestFrame(), &changed);
    if (!wrong.isEmpty()) {
        refuse(HostSchema::Frame, wrong);
        return;
    }
    // Copied, the host may draw the next frame into the same memory.
    send(HostSchema::FrameTaken);
    m_sinceFrame.restart();
    if (m_state != State::Resting)
        m_view->update(logicalRegion(changed, ratio));
}

void RemoteEngine::onLoginAsked(const QByteArray& payload)
{
    QString host;
    QString realm;
    HostChannel::unpack(payload, host, realm);
    // Without a display nobody can answer: declined at once. Nor is anybody asked about a load nobody asked for.
    if (m_login || !hasWindowSystem() || m_refreshing) {
        send(HostSchema::LoginAnswer, HostChannel::pack(false, QString(), QString()));
        if (m_refreshing)
            endRefresh();
        return;
    }
    QUrl where;
    where.setScheme(QStringLiteral("http"));
    where.setHost(host);
    LoginDialog dialog(where, realm, m_view);
    m_login = &dialog;
    m_loginCancelled = false;
    const quint64 asked = m_hostNumber;
    if (m_notices.dialogOpen)
        m_notices.dialogOpen(true);
    // It does not wait for ever, nor take the keyboard from what the user is typing elsewhere.
    const bool accepted = dialog.ask(loadBoundMs());
    m_login = nullptr;
    if (m_notices.dialogOpen)
        m_notices.dialogOpen(false);
    // Only the host that asked, and only while it still waits, gets the answer.
    if (m_loginCancelled || asked != m_hostNumber || m_host == nullptr)
        return;
    send(HostSchema::LoginAnswer,
         HostChannel::pack(accepted, accepted ? dialog.user().left(HostSchema::kLongestCredential) : QString(),
                           accepted ? dialog.password().left(HostSchema::kLongestCredential) : QString()));
}

void RemoteEngine::onMenu(const QByteArray& payload)
{
    QPoint position;
    QStringList entries;
    QList<bool> enabled;
    HostChannel::unpack(payload, position, entries, enabled);
    if (entries.size() != enabled.size()) {
        refuse(HostSchema::Menu, QStringLiteral("項目 %1 個に %2 個の可否").arg(entries.size()).arg(enabled.size()));
        return;
    }
    auto* menu = new QMenu(m_view);
    menu->setObjectName(QStringLiteral("WBMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto chosen = std::make_shared<int>(-1);
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries.at(i).isEmpty()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(entries.at(i));
        action->setEnabled(enabled.at(i));
        connect(action, &QAction::triggered, this, [chosen, i] { *chosen = int(i); });
    }
    const quint64 asked = m_hostNumber;
    connect(menu, &QMenu::aboutToHide, this, [this, chosen, asked] {
        // triggered comes after aboutToHide: the choice is sent once both are done.
        QTimer::singleShot(0, this, [this, chosen, asked] {
            if (asked == m_hostNumber)
                send(HostSchema::MenuChosen, HostChannel::pack(qint32(*chosen)));
        });
    });
    // Where the page asked, within the page.
    const QPoint at(qBound(0, position.x(), m_view->width()), qBound(0, position.y(), m_view->height()));
    menu->popup(m_view->mapToGlobal(at));
}

void RemoteEngine::onPopupFrame(const QByteArray& payload, int fd)
{
    quint32 serial = 0;
    QPoint at;
    QSize size;
    qreal ratio = 1;
    QList<QRect> rects;
    HostChannel::unpack(payload, serial, at, size, ratio, rects);
    if (!qFuzzyCompare(ratio, m_host->ratio())) {
        refuse(HostSchema::PopupFrame, QStringLiteral("倍率 %1 で描かれています").arg(ratio));
        return;
    }
    if (serial < m_popupSerial) {
        refuse(HostSchema::PopupFrame, QStringLiteral("閉じたポップアップ %1 のフレームです").arg(serial));
        return;
    }
    if (!m_popup) {
        m_popup = new PopupView(m_view);
        connect(m_popup, &HostView::message, this, &RemoteEngine::send);
    }
    if (serial != m_popupSerial || serial != m_popup->serial()) {
        // A new popup comes with a buffer of its own.
        m_popup->frame().clear();
        m_popup->setSerial(serial);
        m_popupSerial = serial;
    }
    QRegion changed;
    // No larger than the page.
    const QString wrong = m_popup->frame().take(size, ratio, rects, fd, largestFrame(), &changed);
    if (!wrong.isEmpty()) {
        refuse(HostSchema::PopupFrame, wrong);
        return;
    }
    send(HostSchema::PopupTaken, HostChannel::pack(serial));
    if (m_state == State::Resting || !m_view->isVisible() || serial == m_popupDismissed)
        return;
    // Inside the page, as the host's popup is inside its page, and cut at its edges.
    QRect place(at, QSizeF(QSizeF(size) / ratio).toSize());
    place.setSize(place.size().boundedTo(m_view->size()));
    place.moveTo(qBound(0, place.x(), m_view->width() - place.width()),
                 qBound(0, place.y(), m_view->height() - place.height()));
    const QRect shown(m_view->mapToGlobal(place.topLeft()), place.size());
    if (m_popup->geometry() != shown)
        m_popup->setGeometry(shown);
    if (m_popup->isVisible())
        m_popup->update(logicalRegion(changed, ratio));
    else
        m_popup->show();
}

void RemoteEngine::shutPopup()
{
    if (m_popup)
        m_popup->shut();
}

void RemoteEngine::rest()
{
    // Called as a page completes: the picture is taken once the page has drawn what it shows.
    m_idleRest.stop();
    if (m_state != State::Ready || m_login || !(m_view->isVisible() || m_refreshing))
        return;
    m_scrollBars = QSize();
    send(HostSchema::MeasureScrollBars);
    m_restAsked.start();
    m_sinceFrame.restart();
    m_settle.start();
}

void RemoteEngine::restWhenIdle()
{
    // A navigation, a question or a list or menu still open puts it off.
    if (m_pending != 0 || m_login || (m_popup && m_popup->isVisible()) ||
        QApplication::activePopupWidget() != nullptr) {
        m_idleRest.start();
        return;
    }
    rest();
}

void RemoteEngine::settleRest()
{
    if (m_state != State::Ready || m_login) {
        m_settle.stop();
        return;
    }
    if (m_sinceFrame.elapsed() < kSettledMs && m_restAsked.elapsed() < kLongestSettleMs)
        return;
    m_settle.stop();
    const qreal ratio = m_container->devicePixelRatioF();
    const QSize shown = (m_container->size() - m_scrollBars.expandedTo(QSize(0, 0))).expandedTo(QSize(1, 1));
    QPixmap still((QSizeF(shown) * ratio).toSize());
    still.setDevicePixelRatio(ratio);
    still.fill(Qt::white);
    {
        QPainter painter(&still);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPointF(0, 0), m_frame.image());
    }
    m_still->setPixmap(still);
    m_still->setAccessibleName(stillName(m_title));
    m_restedSize = m_container->size();
    m_refreshing = false;
    const bool focused = m_view->hasFocus();
    showLayer(m_still);
    if (focused)
        m_still->setFocus();
    quitHost();
}

void RemoteEngine::quitHost()
{
    // The host goes, and the engine's processes with it; its end is no loss. Its page's tree stays.
    shutPopup();
    m_accessibility->hostResting();
    m_state = State::Resting;
    if (HostProcess* host = std::exchange(m_host, nullptr)) {
        host->disconnect(this);
        host->quit(kQuitBoundMs);
    }
    m_frame.clear();
    if (m_popup)
        m_popup->frame().clear();
}

void RemoteEngine::refresh()
{
    // Resized while it rests, the page is loaded and drawn again at its new size behind the picture, and
    // rests once more. Nobody asked for it: it asks no question, and one that fails leaves the picture.
    const QFileInfo executable(m_hostPath);
    if (m_state != State::Resting || m_url.isEmpty() || m_login || !m_container->isVisible() ||
        m_container->size() == m_restedSize || !executable.isFile() || !executable.isExecutable())
        return;
    m_refreshing = true;
    m_state = State::Stopped;
    load(m_url);
}

void RemoteEngine::endRefresh()
{
    m_refreshing = false;
    m_settle.stop();
    m_pending = 0;
    m_bound.stop();
    quitHost();
}

void RemoteEngine::wake(bool byUser)
{
    const bool refreshing = std::exchange(m_refreshing, false);
    if (m_state != State::Resting && !refreshing)
        return;
    if (m_state == State::Resting)
        m_state = State::Stopped;
    const bool focused = m_still->hasFocus();
    showLayer(m_view);
    if (focused)
        m_view->setFocus(Qt::MouseFocusReason);
    if (!byUser)
        return; // woken by a navigation, that navigation is the only load
    // Woken by the user, the page is loaded again, and rests once more when left alone; one drawn again
    // behind the picture is there already, or soon.
    m_idleRest.start(idleRestMs());
    if (!refreshing) {
        navigate(m_url);
    } else if (m_pending == 0 && m_state == State::Ready) {
        m_settle.stop();
        deliverHeld();
    }
}

bool RemoteEngine::reachForThePage(QEvent* event)
{
    // A click or a key on the picture: the page takes the keyboard at once and comes back, and the click and
    // the keys go to it once it is there. Tab moves on from the picture as from any widget.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        const auto* press = static_cast<const QMouseEvent*>(event);
        m_still->setFocus(Qt::MouseFocusReason);
        hold(HostSchema::Input, HostInput::encode(press));
        const QMouseEvent release(QEvent::MouseButtonRelease, press->position(), press->globalPosition(),
                                  press->button(), press->buttons() & ~press->button(), press->modifiers());
        hold(HostSchema::Input, HostInput::encode(&release));
        m_releaseSent = true;
        break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)
            return false;
        if (event->type() == QEvent::KeyRelease && !m_holding)
            return true; // of a key pressed elsewhere
        hold(HostSchema::Input, HostInput::encode(key));
        if (event->type() == QEvent::KeyRelease)
            return true;
        break;
    }
    default:
        return false;
    }
    wakeSoon();
    return true;
}

void RemoteEngine::showLayer(QWidget* shown)
{
    // The layer out of sight takes no focus: Tab and a screen reader would stop at something not there.
    QWidget* hidden = shown == m_view ? static_cast<QWidget*>(m_still) : m_view;
    shown->setFocusPolicy(Qt::StrongFocus);
    m_container->setFocusProxy(shown);
    m_layers->setCurrentWidget(shown);
    hidden->setFocusPolicy(Qt::NoFocus);
}

bool RemoteEngine::eventFilter(QObject* watched, QEvent* event)
{
    // The page's popup goes with the page: hidden, or its window hidden, the list is closed.
    if (watched == m_view && event->type() == QEvent::Hide && m_popup && m_popup->isVisible())
        m_popup->close();
    if (watched == m_container && event->type() == QEvent::Resize) {
        // The page behind the picture is not resized with it; a page at rest is drawn again once it settles.
        if (m_refreshing)
            sendSize();
        if (m_state == State::Resting || m_refreshing)
            m_resized.start();
    }
    if (watched == m_view && event->type() == QEvent::MouseButtonPress)
        m_releaseSent = false;
    if ((watched == m_still || watched == m_view) && event->type() == QEvent::MouseButtonRelease && m_releaseSent) {
        m_releaseSent = false;
        return true;
    }
    if (watched == m_still && reachForThePage(event))
        return true;
    return QObject::eventFilter(watched, event);
}

// The user reaches for the page (a click, a key, a screen reader's action on the resting page): it comes back to
// life, loaded again, once the event that asked is over.
void RemoteEngine::wakeSoon()
{
    QTimer::singleShot(0, this, [this] {
        try {
            wake(true);
        } catch (const RuntimeError& error) {
            m_held.clear();
            m_holding = false;
            if (m_notices.failure)
                m_notices.failure(error.text());
        }
    });
}
