#include "browser/LoginDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr quint32 kUrgencyHint = 1u << 8; // ICCCM 4.1.2.4, XUrgencyHint

xcb_connection_t* xConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

xcb_window_t rootWindow(xcb_connection_t* connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

bool isOurs(quint32 window)
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.cbegin(), windows.cend(),
                       [&](QWindow* ours) { return ours->handle() != nullptr && ours->winId() == window; });
}

} // namespace

LoginDialog::LoginDialog(const QUrl& url, const QString& realm, QWidget* parent)
    : QDialog(parent), m_user(new QLineEdit(this)), m_password(new QLineEdit(this))
{
    setObjectName(QStringLiteral("LoginDialog"));
    setWindowTitle(QStringLiteral("認証が必要です"));
    m_user->setObjectName(QStringLiteral("user"));
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);

    auto* form = new QFormLayout(this);
    auto* where = new QLabel(this);
    where->setTextFormat(Qt::PlainText); // the realm is the server's text
    where->setText(url.host() + QStringLiteral(": ") + realm);
    form->addRow(where);
    form->addRow(QStringLiteral("ユーザー名"), m_user);
    form->addRow(QStringLiteral("パスワード"), m_password);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The window manager cuts a title that does not fit between its frame's icon and buttons, and the form
    // alone is narrower than its title in a desktop's title font (bold, and often half as large again). A
    // title centred in its bar needs the room of the three buttons on both sides of it.
    QFont titleFont = font();
    titleFont.setBold(true);
    if (titleFont.pointSizeF() > 0)
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    else
        titleFont.setPixelSize(titleFont.pixelSize() * 3 / 2);
    const QFontMetrics title(titleFont);
    setMinimumWidth(title.horizontalAdvance(windowTitle()) + 8 * title.height());
}

LoginDialog::~LoginDialog()
{
    QCoreApplication::instance()->removeNativeEventFilter(this);
    setUrgent(false);
}

bool LoginDialog::ask(int boundMs)
{
    m_owner = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    // Modal as exec() makes it, but shown by our own loop, which can also wait for the window's restore.
    setModal(true);
    m_answered = false;
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, [&] {
        m_answered = true;
        loop.quit();
    });
    QTimer bound;
    bound.setSingleShot(true);
    connect(&bound, &QTimer::timeout, this, &QDialog::reject);
    bound.start(boundMs);
    QCoreApplication::instance()->installNativeEventFilter(this);

    if (m_owner != nullptr && m_owner->isMinimized()) {
        // A dialog of a minimised window would stand alone on the screen and take the keys; the window asks
        // for the user's attention instead, for as long as the question stands.
        m_waitingForRestore = true;
        m_owner->installEventFilter(this);
        QApplication::alert(m_owner, boundMs);
        setUrgent(true);
    } else {
        appear();
    }
    if (!m_answered)
        loop.exec(QEventLoop::DialogExec);

    bound.stop();
    QCoreApplication::instance()->removeNativeEventFilter(this);
    if (m_owner != nullptr)
        m_owner->removeEventFilter(this);
    m_waitingForRestore = false;
    setUrgent(false);
    return result() == QDialog::Accepted;
}

void LoginDialog::appear()
{
    m_waitingForRestore = false;
    setUrgent(false);
    // With the window in front the user is working in it, and the dialog takes the keyboard as any dialog
    // does. Otherwise the keys belong to another program: the dialog is mapped without activation, and until
    // the user reaches for it it does not accept the focus, so that no window manager hands it the keyboard
    // (Qt asks for a modal window's activation as it maps it). The flag is set before the first show, where
    // changing it needs no new native window.
    const bool forward = m_owner != nullptr && m_owner->isActiveWindow();
    m_holdingBack = !forward;
    setAttribute(Qt::WA_ShowWithoutActivating, !forward);
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, !forward);
    create();
    windowHandle()->installEventFilter(this);
    show();
}

void LoginDialog::takeKeyboard()
{
    if (!m_holdingBack)
        return;
    m_holdingBack = false;
    // Changed on the native window alone: QWidget::setWindowFlags would hide the dialog and map it again.
    const Qt::WindowFlags flags = windowFlags() & ~Qt::WindowDoesNotAcceptFocus;
    overrideWindowFlags(flags);
    if (QWindow* window = windowHandle())
        window->setFlags(flags);
}

bool LoginDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_owner && event->type() == QEvent::WindowStateChange && m_waitingForRestore &&
        !m_owner->isMinimized()) {
        // Restored by the user: the question appears now.
        m_waitingForRestore = false;
        QTimer::singleShot(0, this, [this] {
            if (!isVisible() && !m_answered && m_owner != nullptr && !m_owner->isMinimized())
                appear();
            else if (m_owner != nullptr && m_owner->isMinimized())
                m_waitingForRestore = true;
        });
    } else if (watched == windowHandle() && m_holdingBack &&
               (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::TouchBegin)) {
        // The user clicks the dialog: it takes the keyboard.
        m_returnTo = activeForeignWindow();
        takeKeyboard();
        // A Wayland compositor gives the focus on the click by itself, and refuses to be asked.
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            activateWindow();
            raise();
        }
    }
    return QDialog::eventFilter(watched, event);
}

bool LoginDialog::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    // The user brings one of the program's windows forward while the dialog holds back: Qt passes the
    // activation on to the modal dialog as it handles the focus event, so the dialog must accept the focus
    // before that.
    if (!m_holdingBack || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_FOCUS_IN)
        return false;
    const auto* focus = static_cast<const xcb_focus_in_event_t*>(message);
    if (focus->detail == XCB_NOTIFY_DETAIL_POINTER || !testAttribute(Qt::WA_WState_Created) || focus->event == winId())
        return false;
    if (isOurs(focus->event))
        takeKeyboard();
    return false;
}

quint32 LoginDialog::activeForeignWindow()
{
    xcb_connection_t* connection = xConnection();
    if (connection == nullptr)
        return 0;
    const xcb_atom_t active = atom(connection, "_NET_ACTIVE_WINDOW");
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, rootWindow(connection), active, XCB_ATOM_WINDOW, 0, 1), nullptr);
    quint32 window = 0;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        std::memcpy(&window, xcb_get_property_value(reply), 4);
    std::free(reply);
    return isOurs(window) ? 0 : window;
}

void LoginDialog::activate(quint32 window)
{
    xcb_connection_t* connection = xConnection();
    if (connection == nullptr)
        return;
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(connection, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2; // on the user's behalf, as a pager asks
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, rootWindow(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

void LoginDialog::done(int result)
{
    // Answered after the user clicked it away from another program, the keyboard goes back to that program
    // before the dialog goes: left to itself, the window manager would hand it to the program's window.
    if (m_returnTo != 0 && isActiveWindow())
        activate(m_returnTo);
    m_returnTo = 0;
    QDialog::done(result);
}

void LoginDialog::setUrgent(bool urgent)
{
    // Qt's alert says "demands attention" in the window manager's terms; panels and managers that read
    // only the older urgency hint of the window's WM_HINTS get that too.
    if (urgent == m_urgent || m_owner == nullptr || !m_owner->testAttribute(Qt::WA_WState_Created))
        return;
    xcb_connection_t* connection = xConnection();
    if (connection == nullptr)
        return;
    const auto window = static_cast<xcb_window_t>(m_owner->winId());
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
    if (reply == nullptr)
        return;
    std::array<quint32, 9> hints{};
    const bool known = reply->format == 32 && reply->type == XCB_ATOM_WM_HINTS;
    if (known) {
        const int length = std::min<int>(xcb_get_property_value_length(reply) / 4, int(hints.size()));
        std::memcpy(hints.data(), xcb_get_property_value(reply), size_t(length) * 4);
    }
    std::free(reply);
    if (!known)
        return; // the window's own hints (its input model among them) are not ours to make up
    hints[0] = urgent ? hints[0] | kUrgencyHint : hints[0] & ~kUrgencyHint;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                        quint32(hints.size()), hints.data());
    xcb_flush(connection);
    m_urgent = urgent;
}

QString LoginDialog::user() const
{
    return m_user->text();
}

QString LoginDialog::password() const
{
    return m_password->text();
}
