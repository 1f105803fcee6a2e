#include "browser/host/PageHost.h"

#include "browser/HostInput.h"
#include "browser/HostMessages.h"
#include "browser/LoadBound.h"
#include "browser/engine/WebEngineBrowser.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QFocusEvent>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenu>
#include <QNetworkCookie>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTextFormat>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Paint updates that come together make one frame.
constexpr int kFrameGatherMs = 8;
// How long a popup may take to draw its first picture before the window shows it as it is.
constexpr int kPopupDrawnMs = 250;

// The pointer's shape is read this often for a while after the mouse moved: the engine answers a move a
// few frames later.
constexpr int kPointerWatchMs = 30;
constexpr int kPointerWatchForMs = 1000;

// Entries of the page's menu that would open a window, a tab, a file dialog or the developer tools: none
// of these exists in a utility that shows one page.
bool isOffered(QWebEnginePage::WebAction action)
{
    switch (action) {
    case QWebEnginePage::ViewSource:
    case QWebEnginePage::SavePage:
    case QWebEnginePage::OpenLinkInNewWindow:
    case QWebEnginePage::OpenLinkInNewTab:
    case QWebEnginePage::OpenLinkInNewBackgroundTab:
    case QWebEnginePage::DownloadLinkToDisk:
    case QWebEnginePage::DownloadImageToDisk:
    case QWebEnginePage::DownloadMediaToDisk:
    case QWebEnginePage::InspectElement:
        return false;
    default:
        return true;
    }
}

// Each entry of the menu chooses by its own letter.
QString withLetter(QWebEnginePage::WebAction action, const QString& text)
{
    static const QPair<QWebEnginePage::WebAction, char> letters[] = {
        {QWebEnginePage::Back, 'B'},
        {QWebEnginePage::Forward, 'F'},
        {QWebEnginePage::Stop, 'S'},
        {QWebEnginePage::Reload, 'R'},
        {QWebEnginePage::Cut, 'T'},
        {QWebEnginePage::Copy, 'C'},
        {QWebEnginePage::Paste, 'P'},
        {QWebEnginePage::PasteAndMatchStyle, 'M'},
        {QWebEnginePage::Undo, 'U'},
        {QWebEnginePage::Redo, 'Y'},
        {QWebEnginePage::SelectAll, 'A'},
        {QWebEnginePage::Unselect, 'E'},
        {QWebEnginePage::OpenLinkInThisWindow, 'O'},
        {QWebEnginePage::CopyLinkToClipboard, 'L'},
        {QWebEnginePage::CopyImageToClipboard, 'I'},
        {QWebEnginePage::CopyImageUrlToClipboard, 'G'},
        {QWebEnginePage::CopyMediaUrlToClipboard, 'D'},
        {QWebEnginePage::ToggleMediaControls, 'N'},
        {QWebEnginePage::ToggleMediaLoop, 'K'},
        {QWebEnginePage::ToggleMediaPlayPause, 'Z'},
        {QWebEnginePage::ToggleMediaMute, 'X'},
        {QWebEnginePage::ExitFullScreen, 'Q'},
    };
    QString plain = text;
    plain.remove(QLatin1Char('&'));
    for (const auto& [known, letter] : letters) {
        if (known == action)
            return plain + QStringLiteral("(&") + QLatin1Char(letter) + QLatin1Char(')');
    }
    return plain;
}

// An image of one colour: a popup that has not drawn its content yet.
bool isBlank(const QImage& image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] != first)
                return false;
        }
    }
    return true;
}

} // namespace

PageHost::PageHost(int channelFd)
{
    m_channel = new HostChannel(
        channelFd, [this](HostChannel::Message& message) { onMessage(message); }, this);
    connect(m_channel, &HostChannel::closed, qApp, &QCoreApplication::quit);

    m_top.setObjectName(QStringLiteral("PageHostWindow"));
    m_top.setAttribute(Qt::WA_DontShowOnScreen, false);
    m_before = new QWidget(&m_top);
    m_before->setFocusPolicy(Qt::TabFocus);
    m_before->setGeometry(0, 0, 1, 1);
    m_browser = std::make_unique<WebEngineBrowser>(
        &m_top,
        BrowserEngine::Notices{
            [this] {
                m_channel->send(HostMessage::Completed,
                                HostChannel::pack(m_browser->title(), m_browser->url().toString(),
                                                  m_browser->timedOut(), m_browser->loadFailure()));
                m_sentTitle = m_browser->title();
            },
            {},
            {},
            [this](const QString& message) { m_channel->send(HostMessage::StoreProblem, HostChannel::pack(message)); }},
        WebEngineBrowser::Login{[this](const QUrl& url, const QString& realm, QString* user, QString* password) {
                                    return askLogin(url, realm, user, password);
                                },
                                [this] { cancelLogin(); }},
        WebEngineBrowser::Cookies{
            [this](const QNetworkCookie& cookie) {
                m_channel->send(HostMessage::CookieAdded, HostChannel::pack(cookie.toRawForm(QNetworkCookie::Full)));
            },
            [this](const QNetworkCookie& cookie) {
                m_channel->send(HostMessage::CookieRemoved, HostChannel::pack(cookie.toRawForm(QNetworkCookie::Full)));
            }});
    m_after = new QWidget(&m_top);
    m_after->setFocusPolicy(Qt::TabFocus);
    m_after->setGeometry(0, 0, 1, 1);
    m_browser->widget()->raise();
    m_before->installEventFilter(this);
    m_after->installEventFilter(this);
    connect(m_browser.get(), &WebEngineBrowser::titleChanged, this, &PageHost::sendStateChanges);

    QWebEngineView* view = m_browser->view();
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this, &PageHost::showMenu);
    view->installEventFilter(this);

    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
        if (!m_settingClipboard)
            m_channel->send(HostMessage::Clipboard, HostChannel::pack(QGuiApplication::clipboard()->text()));
    });

    m_pointerWatch.setInterval(kPointerWatchMs);
    connect(&m_pointerWatch, &QTimer::timeout, this, &PageHost::sendPointerShape);

    m_frameTimer.setSingleShot(true);
    connect(&m_frameTimer, &QTimer::timeout, this, &PageHost::sendFrame);
    m_popupTimer.setSingleShot(true);
    connect(&m_popupTimer, &QTimer::timeout, this, &PageHost::sendPopupFrame);
    qApp->installEventFilter(this);

    m_top.resize(400, 300);
    m_browser->widget()->setGeometry(m_top.rect());
    m_top.show();
    m_channel->send(HostMessage::Ready);
}

PageHost::~PageHost()
{
    qApp->removeEventFilter(this);
    delete m_menu;
    m_browser.reset();
    if (m_frameMemory != nullptr)
        ::munmap(m_frameMemory, m_frameBytes);
    if (m_frameFd >= 0)
        ::close(m_frameFd);
}

QWidget* PageHost::inputTarget() const
{
    // The render widget, at the end of the view's focus proxies, takes the input.
    QWidget* target = m_browser->view();
    while (target->focusProxy() != nullptr)
        target = target->focusProxy();
    return target;
}

bool PageHost::ownsWidget(const QObject* object) const
{
    return object->isWidgetType() && static_cast<const QWidget*>(object)->window() == &m_top;
}

void PageHost::onMessage(HostChannel::Message& message)
{
    using namespace HostMessage;
    switch (message.kind) {
    case Navigate: {
        QString address;
        if (HostChannel::unpack(message.payload, address))
            m_browser->navigate(address);
        break;
    }
    case Resize: {
        QSize size;
        if (HostChannel::unpack(message.payload, size) && size.isValid()) {
            m_top.resize(size.expandedTo(QSize(1, 1)));
            m_browser->widget()->setGeometry(m_top.rect());
            scheduleFrame();
        }
        break;
    }
    case Input:
        deliverInput(message.payload);
        break;
    case FocusIn: {
        qint32 reason = Qt::OtherFocusReason;
        HostChannel::unpack(message.payload, reason);
        m_top.activateWindow();
        // By Tab, from where the focus rests while the window has it elsewhere, so that the engine goes to the
        // page's first or last element.
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
            parkFocus();
        m_browser->widget()->setFocus(Qt::FocusReason(reason));
        sendStateChanges();
        break;
    }
    case FocusOut: {
        // A window left keeps its page's focused field, as any window does; the focus moving to another of
        // its widgets takes it from the page.
        qint32 reason = Qt::OtherFocusReason;
        HostChannel::unpack(message.payload, reason);
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
            parkFocus();
            sendStateChanges();
        }
        break;
    }
    case LoginAnswer:
        if (m_loginLoop != nullptr) {
            bool accepted = false;
            HostChannel::unpack(message.payload, accepted, m_loginUser, m_loginPassword);
            m_loginAccepted = accepted;
            m_loginLoop->quit();
        }
        break;
    case MenuChosen: {
        qint32 entry = -1;
        HostChannel::unpack(message.payload, entry);
        if (m_menu) {
            const QList<QAction*> actions = m_menu->actions();
            if (entry >= 0 && entry < actions.size() && actions.at(entry)->isEnabled())
                actions.at(entry)->trigger();
            m_menu->deleteLater();
        }
        break;
    }
    case FrameTaken:
        m_frameInFlight = false;
        if (m_dirty)
            scheduleFrame();
        break;
    case InputMethod: {
        QString preedit;
        QString commit;
        qint32 cursor = 0;
        qint32 replaceStart = 0;
        qint32 replaceLength = 0;
        QList<std::pair<qint32, qint32>> spans;
        QList<QTextFormat> formats;
        if (!HostChannel::unpack(message.payload, preedit, cursor, commit, replaceStart, replaceLength, spans,
                                 formats) ||
            spans.size() != formats.size())
            break;
        QList<QInputMethodEvent::Attribute> attributes;
        attributes.append(QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, cursor, 1));
        for (qsizetype i = 0; i < spans.size(); ++i) {
            attributes.append(QInputMethodEvent::Attribute(QInputMethodEvent::TextFormat, spans.at(i).first,
                                                           spans.at(i).second, formats.at(i)));
        }
        QInputMethodEvent event(preedit, attributes);
        event.setCommitString(commit, replaceStart, replaceLength);
        QWidget* focused = QApplication::focusWidget();
        QApplication::sendEvent(focused != nullptr && ownsWidget(focused) ? focused : inputTarget(), &event);
        sendStateChanges();
        break;
    }
    case ClipboardSet: {
        QString text;
        if (HostChannel::unpack(message.payload, text) && text != QGuiApplication::clipboard()->text()) {
            m_settingClipboard = true;
            QGuiApplication::clipboard()->setText(text);
            m_settingClipboard = false;
        }
        break;
    }
    case Ping: {
        quint32 serial = 0;
        HostChannel::unpack(message.payload, serial);
        m_channel->send(Pong, HostChannel::pack(serial));
        break;
    }
    case Cookies: {
        QList<QByteArray> forms;
        if (!HostChannel::unpack(message.payload, forms))
            break;
        QList<QNetworkCookie> cookies;
        for (const QByteArray& form : std::as_const(forms))
            cookies += QNetworkCookie::parseCookies(form);
        m_browser->addCookies(cookies);
        break;
    }
    case MeasureScrollBars: {
        // The picture of the resting page leaves them out: at another size of the window they would stand in
        // its middle, or be cut off, and they scroll nothing.
        QPointer<PageHost> self(this);
        m_browser->view()->page()->runJavaScript(
            QStringLiteral("[window.innerWidth - document.documentElement.clientWidth,"
                           " window.innerHeight - document.documentElement.clientHeight]"),
            QWebEngineScript::ApplicationWorld, [self](const QVariant& result) {
                const QVariantList sizes = result.toList();
                if (self && sizes.size() == 2)
                    self->m_channel->send(HostMessage::ScrollBars,
                                          HostChannel::pack(QSize(std::clamp(sizes[0].toInt(), 0, 100),
                                                                  std::clamp(sizes[1].toInt(), 0, 100))));
            });
        break;
    }
    case PopupInput:
    case PopupTaken:
    case PopupClose:
        onPopupMessage(message);
        break;
    case Quit:
        cancelLogin();
        QCoreApplication::quit();
        break;
    default:
        break;
    }
}

void PageHost::deliverInput(const QByteArray& payload)
{
    std::unique_ptr<QEvent> event = HostInput::decode(payload, m_top.mapToGlobal(QPointF(0, 0)));
    if (!event)
        return;
    QWidget* target = inputTarget();
    QWidget* focused = QApplication::focusWidget();
    const bool pageFocused = focused != nullptr && m_browser->widget()->isAncestorOf(focused);
    // A click into the page gives it the focus, as in any window; keys go to what has it in the page.
    if (event->type() == QEvent::MouseButtonPress && !pageFocused)
        m_browser->widget()->setFocus(Qt::MouseFocusReason);
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && pageFocused)
        target = focused;
    // Tab is the page's own: given to the widget, Qt would move the focus between widgets with it. The
    // scene inside the render widget hands it to the engine.
    const auto* key = event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease
                          ? static_cast<const QKeyEvent*>(event.get())
                          : nullptr;
    auto* quick = qobject_cast<QQuickWidget*>(target);
    if (key != nullptr && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && quick != nullptr) {
        // Shift+Tab as the engine knows it: the Tab key with Shift held.
        QKeyEvent tab(key->type(), Qt::Key_Tab,
                      key->key() == Qt::Key_Backtab ? key->modifiers() | Qt::ShiftModifier : key->modifiers(),
                      key->nativeScanCode(), key->nativeVirtualKey(), key->nativeModifiers(), QStringLiteral("\t"),
                      key->isAutoRepeat(), key->count());
        QApplication::sendEvent(quick->quickWindow(), &tab);
    } else
        QApplication::sendEvent(target, event.get());
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonRelease ||
        event->type() == QEvent::Wheel)
        watchPointer(static_cast<const QSinglePointEvent*>(event.get())->position());
    sendStateChanges();
}

void PageHost::watchPointer(const QPointF& at)
{
    m_pointerAt = at;
    m_sinceMove.start();
    if (!m_pointerWatch.isActive())
        m_pointerWatch.start();
    sendPointerShape();
}

void PageHost::sendPointerShape()
{
    if (m_sinceMove.hasExpired(kPointerWatchForMs))
        m_pointerWatch.stop();
    // The deepest item of the engine's scene under the pointer holds the shape the page asked for.
    auto* quick = qobject_cast<QQuickWidget*>(inputTarget());
    QQuickItem* item = quick != nullptr ? quick->rootObject() : nullptr;
    if (item == nullptr)
        return;
    QPointF at = item->mapFromScene(m_pointerAt);
    while (QQuickItem* child = item->childAt(at.x(), at.y())) {
        at = item->mapToItem(child, at);
        item = child;
    }
    const qint32 shape = qint32(item->cursor().shape());
    if (shape == m_sentShape)
        return;
    m_sentShape = shape;
    m_channel->send(HostMessage::CursorShape, HostChannel::pack(shape));
}

bool PageHost::eventFilter(QObject* watched, QEvent* event)
{
    watchPopup(watched, event);
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::UpdateRequest:
        if (!m_drawing && ownsWidget(watched))
            scheduleFrame();
        break;
    case QEvent::CursorChange:
        if (ownsWidget(watched))
            m_channel->send(HostMessage::CursorShape,
                            HostChannel::pack(qint32(static_cast<QWidget*>(watched)->cursor().shape())));
        // The engine's scene sets the page's pointer on the window that shows it, not on a widget.
        else if (m_top.windowHandle() != nullptr && watched == m_top.windowHandle())
            m_channel->send(HostMessage::CursorShape,
                            HostChannel::pack(qint32(m_top.windowHandle()->cursor().shape())));
        break;
    case QEvent::ToolTipChange:
        if (watched == m_browser->view())
            m_channel->send(HostMessage::ToolTip, HostChannel::pack(m_browser->view()->toolTip()));
        break;
    case QEvent::FocusIn:
        // Tab went past the page's first or last element: the window's next widget takes the focus.
        // Which way it went is in the reason: the engine makes its render widgets after these two, so their
        // places in the focus chain tell nothing.
        if ((watched == m_before || watched == m_after) && !m_parking)
            m_channel->send(HostMessage::FocusLeaves,
                            HostChannel::pack(static_cast<QFocusEvent*>(event)->reason() != Qt::BacktabFocusReason));
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void PageHost::parkFocus()
{
    m_parking = true;
    m_before->setFocus(Qt::OtherFocusReason);
    m_parking = false;
}

void PageHost::scheduleFrame()
{
    m_dirty = true;
    if (!m_frameInFlight && !m_frameTimer.isActive())
        m_frameTimer.start(kFrameGatherMs);
}

void PageHost::sendFrame()
{
    if (m_frameInFlight || !m_dirty)
        return;
    const qreal ratio = m_top.devicePixelRatioF();
    const QSize size = (QSizeF(m_top.size()) * ratio).toSize().expandedTo(QSize(1, 1));
    int passed = -1;
    if (size != m_frameSize) {
        if (m_frameMemory != nullptr)
            ::munmap(m_frameMemory, m_frameBytes);
        if (m_frameFd >= 0)
            ::close(m_frameFd);
        m_frameMemory = nullptr;
        m_frameBytes = size_t(size.width()) * size_t(size.height()) * 4;
        m_frameFd = ::memfd_create("tolvane-frame", MFD_CLOEXEC);
        if (m_frameFd < 0 || ::ftruncate(m_frameFd, off_t(m_frameBytes)) != 0)
            return;
        void* memory = ::mmap(nullptr, m_frameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_frameFd, 0);
        if (memory == MAP_FAILED)
            return;
        m_frameMemory = static_cast<uchar*>(memory);
        m_frameSize = size;
        passed = m_frameFd;
    }
    QImage image(m_frameMemory, size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    m_dirty = false;
    m_drawing = true;
    m_top.render(&image);
    m_drawing = false;
    m_frameInFlight = true;
    m_channel->send(HostMessage::Frame, HostChannel::pack(size, ratio, QRect(QPoint(0, 0), size)), passed);
    sendStateChanges();
}

void PageHost::sendStateChanges()
{
    if (m_browser->title() != m_sentTitle) {
        m_sentTitle = m_browser->title();
        m_channel->send(HostMessage::TitleChanged, HostChannel::pack(m_sentTitle));
    }
    // The input method's view of the focused field, for the candidate window at the caret.
    QWidget* focused = QApplication::focusWidget();
    bool enabled = false;
    QRect cursor;
    QString surrounding;
    qint32 position = 0;
    qint32 anchor = 0;
    if (focused != nullptr && ownsWidget(focused) && focused->testAttribute(Qt::WA_InputMethodEnabled)) {
        enabled = focused->inputMethodQuery(Qt::ImEnabled).toBool();
        cursor = focused->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        cursor.translate(focused->mapTo(&m_top, QPoint(0, 0)));
        surrounding = focused->inputMethodQuery(Qt::ImSurroundingText).toString();
        position = focused->inputMethodQuery(Qt::ImCursorPosition).toInt();
        anchor = focused->inputMethodQuery(Qt::ImAnchorPosition).toInt();
    }
    const QByteArray state = HostChannel::pack(enabled, cursor, surrounding, position, anchor);
    if (state != m_sentInputMethod) {
        m_sentInputMethod = state;
        m_channel->send(HostMessage::InputMethodState, state);
    }
}

bool PageHost::askLogin(const QUrl& url, const QString& realm, QString* user, QString* password)
{
    // The window asks the user; the engine waits for the answer here, within the bound.
    QEventLoop loop;
    m_loginLoop = &loop;
    m_loginAccepted = false;
    m_channel->send(HostMessage::LoginAsked, HostChannel::pack(url.host(), realm));
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(m_channel, &HostChannel::closed, &loop, &QEventLoop::quit);
    bound.start(loadBoundMs() + 5000);
    loop.exec();
    m_loginLoop = nullptr;
    *user = m_loginUser;
    *password = m_loginPassword;
    m_loginPassword.fill(QLatin1Char(' '));
    m_loginPassword.clear();
    return m_loginAccepted;
}

void PageHost::cancelLogin()
{
    if (m_loginLoop == nullptr)
        return;
    m_channel->send(HostMessage::LoginClosed);
    m_loginAccepted = false;
    m_loginLoop->quit();
}

void PageHost::showMenu(const QPoint& position)
{
    delete m_menu;
    QWebEngineView* view = m_browser->view();
    m_menu = view->createStandardContextMenu();
    // Only what works here, each with a letter of its own; the window shows it.
    QStringList entries;
    QList<bool> enabled;
    for (QAction* action : m_menu->actions()) {
        QWebEnginePage::WebAction kind = QWebEnginePage::NoWebAction;
        for (int i = 0; i < QWebEnginePage::WebActionCount; ++i) {
            if (view->pageAction(QWebEnginePage::WebAction(i)) == action) {
                kind = QWebEnginePage::WebAction(i);
                break;
            }
        }
        if (kind != QWebEnginePage::NoWebAction && !isOffered(kind)) {
            m_menu->removeAction(action);
            continue;
        }
        if (action->isSeparator() && (entries.isEmpty() || entries.last().isEmpty())) {
            m_menu->removeAction(action);
            continue;
        }
        entries.append(action->isSeparator() ? QString() : withLetter(kind, action->text()));
        enabled.append(action->isEnabled() && !action->isSeparator());
    }
    while (!entries.isEmpty() && entries.last().isEmpty()) {
        entries.removeLast();
        enabled.removeLast();
        m_menu->removeAction(m_menu->actions().last());
    }
    if (entries.isEmpty())
        return;
    m_channel->send(HostMessage::Menu, HostChannel::pack(view->mapTo(&m_top, position), entries, enabled));
}

void PageHost::watchPopup(QObject* watched, QEvent* event)
{
    if (!watched->isWidgetType())
        return;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::Show:
        // The engine opens it as a popup window of the view's.
        if (widget != m_popup && widget->windowType() == Qt::Popup && widget->parentWidget() != nullptr &&
            widget->parentWidget()->window() == &m_top) {
            if (m_popup)
                popupGone();
            m_popup = widget;
            m_popupShown = true;
            ++m_popupSerial;
            m_popupInFlight = false;
            const quint32 serial = m_popupSerial;
            connect(widget, &QObject::destroyed, this, [this, serial] {
                if (serial == m_popupSerial)
                    popupGone();
            });
            // Shown, it has not drawn its list yet: the window shows it once it has, so that it does not
            // flash an empty box first; one that stays empty is shown as it is after a moment.
            m_popupDrawn = false;
            QTimer::singleShot(kPopupDrawnMs, this, [this, serial] {
                if (serial == m_popupSerial && !m_popupDrawn) {
                    m_popupDrawn = true;
                    schedulePopupFrame();
                }
            });
            schedulePopupFrame();
        }
        break;
    case QEvent::Hide:
        if (widget == m_popup)
            popupGone();
        break;
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::Move:
    case QEvent::Resize:
        if (widget == m_popup && !m_drawingPopup)
            schedulePopupFrame();
        break;
    default:
        break;
    }
}

void PageHost::popupGone()
{
    if (!m_popupShown)
        return;
    m_popupShown = false;
    m_popup = nullptr;
    m_popupTimer.stop();
    m_popupDirty = false;
    m_popupInFlight = false;
    m_channel->send(HostMessage::PopupClosed, HostChannel::pack(m_popupSerial));
}

void PageHost::onPopupMessage(const HostChannel::Message& message)
{
    QDataStream in(message.payload);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 serial = 0;
    in >> serial;
    if (in.status() != QDataStream::Ok || serial != m_popupSerial || m_popup.isNull())
        return;
    switch (message.kind) {
    case HostMessage::PopupInput: {
        QByteArray encoded;
        in >> encoded;
        std::unique_ptr<QEvent> event = HostInput::decode(encoded, m_popup->mapToGlobal(QPointF(0, 0)));
        if (event)
            QApplication::sendEvent(m_popup, event.get());
        break;
    }
    case HostMessage::PopupTaken:
        m_popupInFlight = false;
        if (m_popupDirty)
            schedulePopupFrame();
        break;
    case HostMessage::PopupClose:
        // Closed, the engine takes it as dismissed: nothing is chosen.
        m_popup->close();
        break;
    default:
        break;
    }
}

void PageHost::schedulePopupFrame()
{
    m_popupDirty = true;
    if (!m_popupInFlight && !m_popupTimer.isActive())
        m_popupTimer.start(kFrameGatherMs);
}

void PageHost::sendPopupFrame()
{
    if (m_popup.isNull() || m_popupInFlight || !m_popupDirty)
        return;
    const qreal ratio = m_popup->devicePixelRatioF();
    const QSize size = (QSizeF(m_popup->size()) * ratio).toSize().expandedTo(QSize(1, 1));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    m_popupDirty = false;
    m_drawingPopup = true;
    m_popup->render(&image);
    m_drawingPopup = false;
    if (!m_popupDrawn) {
        if (isBlank(image))
            return; // its next paint comes with the list
        m_popupDrawn = true;
    }
    // Its place in the page: both are windows of the same screen here.
    const QRect place(m_popup->mapToGlobal(QPoint(0, 0)) - m_top.mapToGlobal(QPoint(0, 0)), m_popup->size());
    m_popupInFlight = true;
    m_channel->send(HostMessage::PopupFrame,
                    HostChannel::pack(
                        m_popupSerial, place, ratio, size,
                        QByteArray(reinterpret_cast<const char*>(image.constBits()), qsizetype(image.sizeInBytes()))));
}
