#include "browser/host/PageHost.h"

#include "browser/LoadBound.h"
#include "browser/channel/HostInput.h"
#include "browser/channel/HostSchema.h"
#include "browser/engine/WebEngineBrowser.h"
#include "browser/host/PageAccessibility.h"

#include <QAction>
#include <QApplication>
#include <QBackingStore>
#include <QClipboard>
#include <QEventLoop>
#include <QFocusEvent>
#include <QImage>
#include <QInputMethodEvent>
#include <QMenu>
#include <QNetworkCookie>
#include <QPaintEvent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// The page is drawn for its frames in bands of about so many device rows (a band of a wide page fits the
// processor's cache), each starting on a row of a multiple of up to so many rows where the scale gives whole
// device pixels; at a scale with none, the page is drawn whole.
constexpr int kBandRows = 32;
constexpr int kBandAlign = 64;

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

// A window's picture as it last painted it, device pixels: the offscreen platform paints each window into an
// image of its own, which is shared, not copied. Elsewhere the window is drawn again.
QImage pictureOf(QWidget& window)
{
    QBackingStore* store = window.backingStore();
    QPaintDevice* device = store != nullptr ? store->paintDevice() : nullptr;
    if (device != nullptr && device->devType() == QInternal::Image) {
        const auto* painted = static_cast<const QImage*>(device);
        if (painted->depth() == 32 && !painted->isNull())
            return QImage(painted->constBits(), painted->width(), painted->height(), painted->bytesPerLine(),
                          QImage::Format_RGB32);
    }
    QImage drawn((QSizeF(window.size()) * window.devicePixelRatioF()).toSize(), QImage::Format_RGB32);
    drawn.setDevicePixelRatio(window.devicePixelRatioF());
    window.render(&drawn);
    return drawn;
}

// Of a window's top left, the part of width and height device pixels, shared.
QImage topLeft(const QImage& picture, int width, int height)
{
    return QImage(picture.constBits(), std::min(width, picture.width()), std::min(height, picture.height()),
                  picture.bytesPerLine(), picture.format());
}

// A logical region of a window in its device pixels.
QRegion devicePixels(const QRegion& logical, qreal ratio)
{
    QRegion device;
    for (const QRect& rect : logical)
        device += QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio).toAlignedRect();
    return device;
}

// A text the engine gives, cut to what the window takes.
QString cut(const QString& text, qint32 longest)
{
    return text.size() > longest ? text.left(longest) : text;
}

} // namespace

PageHost::PageHost(int channelFd)
{
    m_channel = new HostChannel(
        channelFd, HostSchema::From::Window, [this](HostChannel::Message& message) { onMessage(message); }, this);
    connect(m_channel, &HostChannel::closed, qApp, &QCoreApplication::quit);
    // The window sent what it never sends: this host stops, and the window starts another.
    connect(m_channel, &HostChannel::refused, qApp, [](const QString& why) {
        std::fprintf(stderr, "tolvane-page-host: %s\n", qPrintable(why));
        QCoreApplication::exit(3);
    });
    // Before anything else it says: the window reads nothing of a host of another version.
    m_channel->send(HostSchema::Ready, HostChannel::pack(HostSchema::kProtocolVersion));

    m_top.setObjectName(QStringLiteral("PageHostWindow"));
    m_top.setAttribute(Qt::WA_DontShowOnScreen, false);
    m_before = new QWidget(&m_top);
    m_before->setFocusPolicy(Qt::TabFocus);
    m_before->setGeometry(0, 0, 1, 1);
    m_browser = std::make_unique<WebEngineBrowser>(
        &m_top,
        BrowserEngine::Notices{[this] {
                                   // The navigation under way, or 0 for a load the page began itself.
                                   const quint64 serial = std::exchange(m_navigation, 0);
                                   QString url = m_browser->url().toString();
                                   if (url.size() > HostSchema::kLongestAddress)
                                       url.clear();
                                   m_sentTitle = cut(m_browser->title(), HostSchema::kLongestTitle);
                                   m_channel->send(
                                       HostSchema::Completed,
                                       HostChannel::pack(serial, m_sentTitle, url, m_browser->timedOut(),
                                                         cut(m_browser->loadFailure(), HostSchema::kLongestShortText)));
                               },
                               {},
                               {},
                               {}},
        WebEngineBrowser::Login{[this](const QUrl& url, const QString& realm, QString* user, QString* password) {
                                    return askLogin(url, realm, user, password);
                                },
                                [this] { cancelLogin(); }},
        WebEngineBrowser::Cookies{
            [this](const QNetworkCookie& cookie) { sendCookie(HostSchema::CookieAdded, cookie); },
            [this](const QNetworkCookie& cookie) { sendCookie(HostSchema::CookieRemoved, cookie); }});
    // What it does to a node, it does as the window's own messages would.
    m_accessibility = std::make_unique<PageAccessibility>(
        &m_top, m_browser->view(), [this](quint32 kind, const QByteArray& payload) { m_channel->send(kind, payload); },
        [this](quint32 kind, const QByteArray& payload) {
            HostChannel::Message message{kind, payload, -1};
            onMessage(message);
        });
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

    // Qt's offscreen platform keeps no primary selection, and the engine then writes none: the page's
    // selection is read from the view as it changes, for the window's. Collapsed, it leaves the last one, as
    // any X program does.
    connect(view, &QWebEngineView::selectionChanged, this, [this] {
        const QString selected = m_browser->view()->selectedText();
        if (!selected.isEmpty() && selected.size() <= HostSchema::kLongestClipboard && selected != m_sentSelection) {
            m_sentSelection = selected;
            m_channel->send(HostSchema::Selection, HostChannel::pack(selected));
        }
    });
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
        // A text too long to cross stays the page's own.
        const QString text = QGuiApplication::clipboard()->text();
        if (!m_settingClipboard && text.size() <= HostSchema::kLongestClipboard)
            m_channel->send(HostSchema::Clipboard, HostChannel::pack(text));
    });

    m_pointerWatch.setInterval(kPointerWatchMs);
    connect(&m_pointerWatch, &QTimer::timeout, this, &PageHost::sendPointerShape);

    qApp->installEventFilter(this);

    m_top.resize(400, 300);
    m_browser->widget()->setGeometry(m_top.rect());
    m_top.show();
}

PageHost::~PageHost()
{
    qApp->removeEventFilter(this);
    delete m_menu;
    m_accessibility.reset();
    m_browser.reset();
}

void PageHost::sendCookie(quint32 kind, const QNetworkCookie& cookie)
{
    // The engine keeps none longer; the window's jar would not either.
    const QByteArray form = cookie.toRawForm(QNetworkCookie::Full);
    if (form.size() <= HostSchema::kLongestCookie)
        m_channel->send(kind, HostChannel::pack(form));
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
    using namespace HostSchema;
    switch (message.kind) {
    case Navigate: {
        QString address;
        if (HostChannel::unpack(message.payload, m_navigation, address))
            m_browser->navigate(address);
        break;
    }
    case Resize: {
        QSize size;
        if (HostChannel::unpack(message.payload, size)) {
            m_top.resize(size.expandedTo(QSize(1, 1)));
            m_browser->widget()->setGeometry(m_top.rect());
            m_sized = true;
            m_page.painted += QRect(QPoint(0, 0), QSize(HostSchema::kLargestSide, HostSchema::kLargestSide));
            scheduleFrame(m_page);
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
        m_page.inFlight = false;
        if (!m_page.painted.isEmpty())
            scheduleFrame(m_page);
        break;
    case InputMethod: {
        const std::unique_ptr<QInputMethodEvent> event = HostInput::decodeInputMethod(message.payload);
        QWidget* focused = QApplication::focusWidget();
        QApplication::sendEvent(focused != nullptr && ownsWidget(focused) ? focused : inputTarget(), event.get());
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
    case SelectionSet:
        // Kept here: the engine pastes no selection of its own on this platform (see pasteSelection).
        HostChannel::unpack(message.payload, m_selection);
        m_sentSelection = m_selection;
        break;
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
                    self->m_channel->send(HostSchema::ScrollBars,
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
    case AccessibilityWanted:
    case AccessibilityAction:
        m_accessibility->onMessage(message.kind, message.payload);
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
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<const QMouseEvent*>(event.get())->button() == Qt::MiddleButton)
        pasteSelection(static_cast<const QMouseEvent*>(event.get())->position());
    sendStateChanges();
}

void PageHost::pasteSelection(const QPointF& at)
{
    // The engine pastes the primary selection only where the platform keeps one, which Qt's offscreen
    // platform does not: the window's is put in here, at the caret a click places there, and only into a field
    // or editable text (a link under the pointer is not followed).
    if (m_selection.isEmpty())
        return;
    static const QString editableAt =
        QStringLiteral("(function (x, y) {"
                       "  var e = document.elementFromPoint(x, y);"
                       "  if (!e || e.disabled || e.readOnly) return false;"
                       "  if (e.isContentEditable || e.tagName == 'TEXTAREA') return true;"
                       "  return e.tagName == 'INPUT' && /^(text|search|url|tel|email|password|number)$/i.test(e.type);"
                       "})(%1, %2)");
    QPointer<PageHost> self(this);
    const QString text = m_selection;
    m_browser->view()->page()->runJavaScript(
        editableAt.arg(at.x()).arg(at.y()), QWebEngineScript::ApplicationWorld,
        [self, at, text](const QVariant& editable) {
            if (!self || !editable.toBool())
                return;
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                const QMouseEvent click(type, at, at, Qt::LeftButton,
                                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, {});
                self->deliverInput(HostInput::encode(&click));
            }
            QInputMethodEvent paste;
            paste.setCommitString(text);
            QWidget* focused = QApplication::focusWidget();
            QApplication::sendEvent(focused != nullptr && self->ownsWidget(focused) ? focused : self->inputTarget(),
                                    &paste);
            self->sendStateChanges();
        });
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
    sendShape(shape);
}

bool PageHost::eventFilter(QObject* watched, QEvent* event)
{
    watchPopup(watched, event);
    switch (event->type()) {
    case QEvent::Paint:
        // What the page would paint into its window's picture is drawn for the frame instead, band by band
        // (drawPage); nobody sees the picture, and it is not painted.
        if (ownsWidget(watched) && !m_drawingPage) {
            auto* widget = static_cast<QWidget*>(watched);
            const QRegion painted =
                static_cast<QPaintEvent*>(event)->region().translated(widget->mapTo(&m_top, QPoint(0, 0)));
            m_page.painted += devicePixels(painted, m_top.devicePixelRatioF());
            scheduleFrame(m_page);
            return true;
        }
        break;
    case QEvent::CursorChange:
        if (ownsWidget(watched))
            sendShape(qint32(static_cast<QWidget*>(watched)->cursor().shape()));
        // The engine's scene sets the page's pointer on the window that shows it, not on a widget.
        else if (m_top.windowHandle() != nullptr && watched == m_top.windowHandle())
            sendShape(qint32(m_top.windowHandle()->cursor().shape()));
        break;
    case QEvent::ToolTipChange:
        if (watched == m_browser->view())
            m_channel->send(HostSchema::ToolTip,
                            HostChannel::pack(cut(m_browser->view()->toolTip(), HostSchema::kLongestToolTip)));
        break;
    case QEvent::FocusIn:
        // Tab went past the page's first or last element: the window's next widget takes the focus.
        // Which way it went is in the reason: the engine makes its render widgets after these two, so their
        // places in the focus chain tell nothing.
        if ((watched == m_before || watched == m_after) && !m_parking)
            m_channel->send(HostSchema::FocusLeaves,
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

void PageHost::scheduleFrame(Surface& surface)
{
    // No waiting: the frame leaves once the paint under way is done, unless the window has not copied the last.
    if (surface.inFlight || surface.scheduled)
        return;
    surface.scheduled = true;
    QTimer::singleShot(0, this, [this, &surface] {
        surface.scheduled = false;
        sendFrame(surface);
    });
}

void PageHost::sendFrame(Surface& surface)
{
    // The page's frames and its popup's leave the same way: what changed, in their shared memory.
    const bool page = &surface == &m_page;
    QWidget* window = page ? &m_top : m_popup.data();
    if (surface.inFlight || window == nullptr || !m_sized)
        return;
    const qreal ratio = window->devicePixelRatioF();
    if (page) {
        const std::optional<FrameSurface::Frame> frame = drawPage();
        if (!frame)
            return;
        surface.inFlight = true;
        m_channel->send(HostSchema::Frame, HostChannel::pack(frame->size, ratio, frame->rects), frame->fd);
        sendStateChanges();
        return;
    }
    QImage picture = pictureOf(*window);
    if (!m_popupDrawn) {
        if (isBlank(picture))
            return; // its next paint comes with the list
        m_popupDrawn = true;
        surface.painted = QRect(QPoint(0, 0), picture.size());
    }
    // Inside the page, and cut at its edges: the window shows no more of it.
    const QSize pageSize = m_top.size();
    QRect place(m_popup->mapToGlobal(QPoint(0, 0)) - m_top.mapToGlobal(QPoint(0, 0)), m_popup->size());
    place.setSize(place.size().boundedTo(pageSize));
    place.moveTo(std::clamp(place.x(), 0, pageSize.width() - place.width()),
                 std::clamp(place.y(), 0, pageSize.height() - place.height()));
    const QSize pageDevice = (QSizeF(pageSize) * m_top.devicePixelRatioF()).toSize();
    picture = topLeft(picture, pageDevice.width(), pageDevice.height());
    const std::optional<FrameSurface::Frame> frame = surface.frame.update(picture, surface.painted);
    surface.painted = QRegion();
    if (!frame)
        return;
    surface.inFlight = true;
    m_channel->send(HostSchema::PopupFrame,
                    HostChannel::pack(m_popupSerial, place.topLeft(), frame->size, ratio, frame->rects), frame->fd);
}

std::optional<FrameSurface::Frame> PageHost::drawPage()
{
    // In bands of rows, each drawn, compared and copied while it is in the processor's cache: a large page's
    // whole picture is not, and reading it back from memory cost more than drawing it. A band starts on a
    // row where the scale gives whole device pixels, so that the bands meet as a picture drawn whole does.
    const qreal ratio = m_top.devicePixelRatioF();
    const QSize size = m_top.size() * ratio;
    FrameSurface& surface = m_page.frame;
    const QRegion painted = std::exchange(m_page.painted, QRegion());
    if (!surface.begin(size))
        return std::nullopt;
    const QRect changed =
        surface.isNew() ? QRect(QPoint(0, 0), size) : painted.boundingRect() & QRect(QPoint(0, 0), size);
    int step = 1;
    while (step <= kBandAlign && std::abs(step * ratio - std::round(step * ratio)) > 1e-6)
        ++step;
    if (step > kBandAlign)
        step = m_top.height();
    const int band = std::max(step, int(kBandRows / (step * ratio)) * step);
    for (int top = int(changed.top() / ratio) / step * step; top < m_top.height() && top * ratio <= changed.bottom();
         top += band) {
        const int deviceTop = int(std::lround(top * ratio));
        const int rows = std::min(int(std::lround((top + band) * ratio)), size.height()) - deviceTop;
        if (m_band.width() != size.width() || m_band.height() < rows)
            m_band = QImage(size.width(), std::max(rows, int(std::lround(band * ratio))), QImage::Format_RGB32);
        m_band.setDevicePixelRatio(ratio);
        m_drawingPage = true;
        m_top.render(&m_band, QPoint(), QRegion(0, top, m_top.width(), band),
                     QWidget::DrawWindowBackground | QWidget::DrawChildren);
        m_drawingPage = false;
        surface.add(QImage(m_band.constBits(), m_band.width(), rows, m_band.bytesPerLine(), m_band.format()),
                    deviceTop);
    }
    return surface.end();
}

void PageHost::sendShape(qint32 shape)
{
    // A picture of the page's own for a pointer does not cross: the window shows the usual arrow.
    m_channel->send(HostSchema::CursorShape,
                    HostChannel::pack(shape <= Qt::LastCursor ? shape : qint32(Qt::ArrowCursor)));
}

void PageHost::sendStateChanges()
{
    m_accessibility->pageChanged();
    if (cut(m_browser->title(), HostSchema::kLongestTitle) != m_sentTitle) {
        m_sentTitle = cut(m_browser->title(), HostSchema::kLongestTitle);
        m_channel->send(HostSchema::TitleChanged, HostChannel::pack(m_sentTitle));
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
        // A field too long to cross gives the input method no text around the caret.
        if (surrounding.size() > HostSchema::kLongestInputText) {
            surrounding.clear();
            position = 0;
            anchor = 0;
        }
    }
    const QByteArray state = HostChannel::pack(enabled, cursor, surrounding, position, anchor);
    if (state != m_sentInputMethod) {
        m_sentInputMethod = state;
        m_channel->send(HostSchema::InputMethodState, state);
    }
}

bool PageHost::askLogin(const QUrl& url, const QString& realm, QString* user, QString* password)
{
    // The window asks the user; the engine waits for the answer here, within the bound.
    QEventLoop loop;
    m_loginLoop = &loop;
    m_loginAccepted = false;
    m_channel->send(HostSchema::LoginAsked, HostChannel::pack(cut(url.host(), HostSchema::kLongestShortText),
                                                              cut(realm, HostSchema::kLongestShortText)));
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
    m_channel->send(HostSchema::LoginClosed);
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
        // The window shows so many entries at most.
        if ((action->isSeparator() && (entries.isEmpty() || entries.last().isEmpty())) ||
            entries.size() == HostSchema::kMostMenuEntries) {
            m_menu->removeAction(action);
            continue;
        }
        entries.append(action->isSeparator() ? QString()
                                             : cut(withLetter(kind, action->text()), HostSchema::kLongestMenuEntry));
        enabled.append(action->isEnabled() && !action->isSeparator());
    }
    while (!entries.isEmpty() && entries.last().isEmpty()) {
        entries.removeLast();
        enabled.removeLast();
        m_menu->removeAction(m_menu->actions().last());
    }
    if (entries.isEmpty())
        return;
    m_channel->send(HostSchema::Menu, HostChannel::pack(view->mapTo(&m_top, position), entries, enabled));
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
            m_popupSurface.inFlight = false;
            m_popupSurface.frame.reset();
            const quint32 serial = m_popupSerial;
            connect(widget, &QObject::destroyed, this, [this, serial] {
                if (serial == m_popupSerial)
                    popupGone();
            });
            // Shown, it has not drawn its list yet: the window shows it once it has, so that it does not
            // flash an empty box first; one that stays empty is shown as it is after a moment.
            m_popupDrawn = false;
            QTimer::singleShot(kPopupDrawnMs, this, [this, serial] {
                if (serial == m_popupSerial && !m_popupDrawn && m_popup) {
                    m_popupDrawn = true;
                    m_popupSurface.painted =
                        QRect(QPoint(0, 0), QSize(HostSchema::kLargestSide, HostSchema::kLargestSide));
                    scheduleFrame(m_popupSurface);
                }
            });
            scheduleFrame(m_popupSurface);
        }
        break;
    case QEvent::Hide:
        if (widget == m_popup)
            popupGone();
        break;
    case QEvent::Paint:
        if (m_popup && widget->window() == m_popup) {
            const QRegion painted =
                static_cast<QPaintEvent*>(event)->region().translated(widget->mapTo(m_popup.data(), QPoint(0, 0)));
            m_popupSurface.painted += devicePixels(painted, m_popup->devicePixelRatioF());
            scheduleFrame(m_popupSurface);
        }
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (widget == m_popup) {
            m_popupSurface.painted += QRect(QPoint(0, 0), QSize(HostSchema::kLargestSide, HostSchema::kLargestSide));
            scheduleFrame(m_popupSurface);
        }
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
    m_popupSurface.painted = QRegion();
    m_popupSurface.inFlight = false;
    m_popupSurface.frame.reset();
    m_channel->send(HostSchema::PopupClosed, HostChannel::pack(m_popupSerial));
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
    case HostSchema::PopupInput: {
        std::unique_ptr<QEvent> event = HostInput::decode(message.payload.mid(4), m_popup->mapToGlobal(QPointF(0, 0)));
        if (event)
            QApplication::sendEvent(m_popup, event.get());
        break;
    }
    case HostSchema::PopupTaken:
        m_popupSurface.inFlight = false;
        if (!m_popupSurface.painted.isEmpty())
            scheduleFrame(m_popupSurface);
        break;
    case HostSchema::PopupClose:
        // Closed, the engine takes it as dismissed: nothing is chosen.
        m_popup->close();
        break;
    default:
        break;
    }
}
