#include "browser/RemoteEngine.h"

#include "browser/CookieJar.h"
#include "browser/HostChannel.h"
#include "browser/HostInput.h"
#include "browser/HostMessages.h"
#include "browser/LoadBound.h"
#include "browser/LoginDialog.h"
#include "browser/WindowSystem.h"
#include "core/RuntimeError.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFocusEvent>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMenu>
#include <QNetworkCookie>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QTextFormat>
#include <QToolTip>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// How much longer than the host's own bound the window waits for a navigation before it ends the host.
constexpr int kHostGraceMs = 2000;
// Resting, the picture is the page as it settled: no new frame for this long, or at most the longer wait.
constexpr int kSettledMs = 300;
constexpr int kLongestSettleMs = 3000;
// A host told to quit that is still there after this is ended.
constexpr int kQuitBoundMs = 3000;
// What the window keeps for a host that reads nothing; past it, the host is taken as hung.
constexpr qsizetype kMostUnsent = 16 * 1024 * 1024;

const char kNoAnswer[] = "ページが応答しません";

QByteArray procFile(qint64 pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ProcessEntry
{
    qint64 pid = 0;
    qint64 parent = 0;
    char state = '?';
};

QList<ProcessEntry> allProcesses()
{
    QList<ProcessEntry> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray stat = procFile(pid, "stat");
        const qsizetype end = stat.lastIndexOf(')');
        if (end < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
        if (fields.size() < 2)
            continue;
        found.append({pid, fields.at(1).toLongLong(), fields.at(0).isEmpty() ? '?' : fields.at(0).at(0)});
    }
    return found;
}

// The process and all below it, the process first.
QList<qint64> descendants(qint64 root)
{
    const QList<ProcessEntry> processes = allProcesses();
    QList<qint64> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i) {
        for (const ProcessEntry& process : processes) {
            if (process.parent == tree.at(i))
                tree.append(process.pid);
        }
    }
    return tree;
}

// Chromium's log lines and the sandbox's notes: nothing a user of the program can act on.
bool isEngineNoise(const QByteArray& line)
{
    static const QRegularExpression chromiumLog(QStringLiteral("^\\[\\d+:\\d+:\\d+/\\d+\\.\\d+:[A-Z]+:"));
    static const char* const notes[] = {
        "Sandboxing disabled by user.",
        "Qt WebEngine seems to be initialized from a plugin.",
        "WebEngineContext used before QtWebEngineCore::initialize()",
        "No suitable graphics backend found",
        "This plugin does not support",
        "Fontconfig error",
        "qt.qpa.",
    };
    const QString text = QString::fromUtf8(line);
    if (chromiumLog.match(text).hasMatch())
        return true;
    for (const char* note : notes) {
        if (text.contains(QLatin1String(note)))
            return true;
    }
    return text.trimmed().isEmpty();
}

// The still picture's name for a screen reader: the page's title, or what it is where the page has none.
QString stillName(const QString& title)
{
    return title.trimmed().isEmpty() ? QStringLiteral("ページ") : title;
}

} // namespace

// The page as the window shows it: the host's last frame, and the user's input passed on to the host.
class PageView : public QWidget
{
public:
    explicit PageView(RemoteEngine& engine, QWidget* parent) : QWidget(parent), m_engine(engine)
    {
        setObjectName(QStringLiteral("WBView"));
        setFocusPolicy(Qt::StrongFocus);
        setMouseTracking(true);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAccessibleName(QStringLiteral("ページ"));
    }

    void leave(bool forward) { focusNextPrevChild(forward); }

    bool m_imEnabled = false;
    QRect m_imCursor;
    QString m_imSurrounding;
    qint32 m_imPosition = 0;
    qint32 m_imAnchor = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        if (!m_engine.m_frame.isNull())
            painter.drawImage(QPointF(0, 0), m_engine.m_frame);
    }
    bool event(QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            // Tab moves within the page first; the host says when it has gone past the page's last element.
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
                pass(event);
                return true;
            }
            break;
        }
        default:
            break;
        }
        return QWidget::event(event);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (!hasFocus())
            setFocus(Qt::MouseFocusReason);
        pass(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override { pass(event); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { pass(event); }
    void mouseMoveEvent(QMouseEvent* event) override { pass(event); }
    void wheelEvent(QWheelEvent* event) override { pass(event); }
    void keyPressEvent(QKeyEvent* event) override { pass(event); }
    void keyReleaseEvent(QKeyEvent* event) override { pass(event); }
    // The page opens its own menu (the host sends its entries), from the mouse and from the keyboard.
    void contextMenuEvent(QContextMenuEvent* event) override { event->accept(); }
    void focusInEvent(QFocusEvent* event) override
    {
        m_engine.send(HostMessage::ClipboardSet, HostChannel::pack(QGuiApplication::clipboard()->text()));
        m_engine.send(HostMessage::FocusIn, HostChannel::pack(qint32(event->reason())));
        QWidget::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        m_engine.send(HostMessage::FocusOut, HostChannel::pack(qint32(event->reason())));
        QWidget::focusOutEvent(event);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        m_engine.sendSize();
    }
    void inputMethodEvent(QInputMethodEvent* event) override
    {
        qint32 cursor = qint32(event->preeditString().size());
        // The input method's marks on the preedit: the segment being converted, the rest underlined.
        QList<std::pair<qint32, qint32>> spans;
        QList<QTextFormat> formats;
        for (const QInputMethodEvent::Attribute& attribute : event->attributes()) {
            if (attribute.type == QInputMethodEvent::Cursor) {
                cursor = attribute.start;
            } else if (attribute.type == QInputMethodEvent::TextFormat) {
                spans.append({qint32(attribute.start), qint32(attribute.length)});
                formats.append(attribute.value.value<QTextFormat>());
            }
        }
        m_engine.send(HostMessage::InputMethod, HostChannel::pack(event->preeditString(), cursor, event->commitString(),
                                                                  qint32(event->replacementStart()),
                                                                  qint32(event->replacementLength()), spans, formats));
        event->accept();
    }
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override
    {
        switch (query) {
        case Qt::ImEnabled:
            return m_imEnabled;
        case Qt::ImCursorRectangle:
            return m_imCursor;
        case Qt::ImSurroundingText:
            return m_imSurrounding;
        case Qt::ImCursorPosition:
            return m_imPosition;
        case Qt::ImAnchorPosition:
            return m_imAnchor;
        default:
            return QWidget::inputMethodQuery(query);
        }
    }

private:
    void pass(QEvent* event)
    {
        m_engine.send(HostMessage::Input, HostInput::encode(event));
        event->accept();
    }

    RemoteEngine& m_engine;
};

// The page's popup (a <select>'s list) as the window shows it: the host's picture of it at its place over the
// page, a popup of the window's own, and the user's mouse and keys on it passed back to the host's.
class PopupView : public QWidget
{
public:
    PopupView(RemoteEngine& engine, QWidget* page)
        : QWidget(page, Qt::Popup | Qt::FramelessWindowHint), m_engine(engine)
    {
        setObjectName(QStringLiteral("WBPopup"));
        setMouseTracking(true);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // The host closed it (chosen, dismissed, or the host is gone): nothing to tell it.
    void shut()
    {
        m_shutByHost = true;
        hide();
        m_shutByHost = false;
    }

    quint32 m_serial = 0;
    QImage m_picture;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        painter.drawImage(QPointF(0, 0), m_picture);
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        // A press outside it closes it, as any popup; the host's popup is dismissed with it.
        if (!rect().contains(event->position().toPoint())) {
            close();
            return;
        }
        pass(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override { pass(event); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { pass(event); }
    void mouseMoveEvent(QMouseEvent* event) override { pass(event); }
    void wheelEvent(QWheelEvent* event) override { pass(event); }
    // Escape and Return too: the engine closes its list itself, and says so.
    void keyPressEvent(QKeyEvent* event) override { pass(event); }
    void keyReleaseEvent(QKeyEvent* event) override { pass(event); }
    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        if (!m_shutByHost)
            m_engine.send(HostMessage::PopupClose, HostChannel::pack(m_serial));
    }

private:
    void pass(QEvent* event)
    {
        m_engine.send(HostMessage::PopupInput, HostChannel::pack(m_serial, HostInput::encode(event)));
        event->accept();
    }

    RemoteEngine& m_engine;
    bool m_shutByHost = false;
};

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
    m_view = new PageView(*this, m_container);
    m_view->installEventFilter(this);
    m_layers->addWidget(m_view);
    m_layers->addWidget(m_still);
    m_layers->setCurrentWidget(m_view);
    m_container->setFocusProxy(m_view);

    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, &RemoteEngine::onBound);
    m_settle.setInterval(50);
    connect(&m_settle, &QTimer::timeout, this, &RemoteEngine::settleRest);
    m_sinceFrame.start();
}

RemoteEngine::~RemoteEngine()
{
    if (m_login)
        m_login->reject();
    // Told to quit, the host writes what the cookie jar still holds; a host that does not end soon is ended.
    if (m_host != nullptr && m_channel != nullptr && m_channel->isOpen() && m_hostReady) {
        // Its end is no loss.
        m_host->disconnect(this);
        m_channel->disconnect(this);
        m_channel->send(HostMessage::Quit);
        m_host->waitForFinished(kQuitBoundMs);
    }
    endHost();
    delete m_container;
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
    if (m_channel == nullptr || !m_hostReady)
        return;
    m_channel->send(kind, payload);
}

void RemoteEngine::sendSize()
{
    if (m_channel != nullptr && m_hostReady)
        m_channel->send(HostMessage::Resize, HostChannel::pack(m_container->size()));
}

void RemoteEngine::startHost()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        hostLost(QStringLiteral("socketpair: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    const int hostEnd = ends[1];
    m_host = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Drawn at the window's scale, the frames stay sharp there; the host starts again when the scale changes.
    m_hostRatio = m_container->devicePixelRatioF();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(m_hostRatio));
    for (const char* name : {"QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING"})
        environment.remove(QLatin1String(name));
    m_host->setProcessEnvironment(environment);
    m_host->setStandardOutputFile(QProcess::nullDevice());
    m_host->setChildProcessModifier([hostEnd] {
        // Between fork and exec: only calls that are safe there.
        if (hostEnd == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(hostEnd, 3);
        // The engine's whole tree in one group, ended together; and never outliving the window.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    QProcess* host = m_host;
    connect(m_host, &QProcess::readyReadStandardError, this, [host] {
        while (host->canReadLine() || host->bytesAvailable() > 0) {
            const QByteArray line = host->canReadLine() ? host->readLine() : host->readAll();
            if (!isEngineNoise(line))
                std::fputs(line.constData(), stderr);
        }
    });
    m_host->setReadChannel(QProcess::StandardError);
    connect(m_host, &QProcess::finished, this, [this, host] {
        if (host == m_host)
            hostLost(QStringLiteral("ページのプロセスが終了しました"));
    });
    connect(m_host, &QProcess::errorOccurred, this, [this, host](QProcess::ProcessError error) {
        if (host == m_host && error == QProcess::FailedToStart)
            hostLost(QStringLiteral("ページのプロセスを開始できません: ") + host->errorString());
    });
    m_hostReady = false;
    m_sawEngineHelpers = false;
    m_channel = new HostChannel(
        ends[0], [this](HostChannel::Message& message) { onMessage(message.kind, message.payload, message.fd); }, this);
    connect(m_channel, &HostChannel::closed, this, [this] {
        if (m_host != nullptr && m_host->property("quitting").toBool())
            return; // told to quit: its process's end is awaited
        hostLost(QStringLiteral("ページのプロセスとの接続が切れました"));
    });
    m_host->start(m_hostPath, {});
    ::close(hostEnd);
}

void RemoteEngine::endHost()
{
    if (m_host == nullptr)
        return;
    QProcess* host = m_host;
    m_host = nullptr;
    host->disconnect(this);
    const qint64 pid = host->processId();
    if (pid > 0) {
        // The whole tree: its group, and whatever left the group below it; a stopped process ends too.
        const QList<qint64> tree = descendants(pid);
        ::kill(-pid_t(pid), SIGKILL);
        for (const qint64 process : tree)
            ::kill(pid_t(process), SIGKILL);
        // SIGKILL ends it at once; reaped here, it leaves no zombie.
        host->waitForFinished(1000);
    }
    host->deleteLater();
    shutPopup();
    if (m_channel != nullptr) {
        m_channel->disconnect(this);
        m_channel->deleteLater();
        m_channel = nullptr;
    }
    m_hostReady = false;
    m_addressQueued = false;
    if (m_frameMemory != nullptr) {
        ::munmap(m_frameMemory, m_frameBytes);
        m_frameMemory = nullptr;
        m_frameSize = QSize();
    }
}

void RemoteEngine::hostLost(const QString& why)
{
    endHost();
    if (m_login) {
        m_loginCancelled = true;
        m_login->reject();
    }
    m_restartBeforeNext = false;
    if (m_notices.failure)
        m_notices.failure(RuntimeError(ErrorNumber::AutomationError, why).text());
    m_view->m_imEnabled = false;
    if (m_pending) {
        m_loadFailure = QString::fromUtf8(kNoAnswer);
        complete(QString::fromUtf8(kNoAnswer));
    }
}

bool RemoteEngine::hostStillWhole() const
{
    // The engine's helpers (its zygotes, and the renderers below them) are the host's children; once seen,
    // a host left without a live one cannot show a page again.
    const qint64 pid = m_host != nullptr ? m_host->processId() : 0;
    if (pid <= 0)
        return false;
    bool helperAlive = false;
    for (const ProcessEntry& process : allProcesses()) {
        if (process.parent == pid && process.state != 'Z' &&
            procFile(process.pid, "cmdline").contains("QtWebEngineProcess"))
            helperAlive = true;
    }
    auto* self = const_cast<RemoteEngine*>(this);
    if (helperAlive)
        self->m_sawEngineHelpers = true;
    return helperAlive || !m_sawEngineHelpers;
}

void RemoteEngine::navigate(const QString& address)
{
    // A host that is not there fails the call, as a missing library did.
    const QFileInfo executable(m_hostPath);
    if (!executable.isFile() || !executable.isExecutable())
        throw RuntimeError(ErrorNumber::CannotCreateObject, m_hostPath);
    wake(false);
    m_restWanted = false;
    m_settle.stop();
    if (m_host != nullptr) {
        if (m_restartBeforeNext || !qFuzzyCompare(m_hostRatio, m_container->devicePixelRatioF())) {
            // The last load was ended by the bound: its renderer may hang still, and a fresh page could be
            // given the same one. Or the window's scale changed, which the host's frames must follow.
            m_restartBeforeNext = false;
            endHost();
        } else if (m_hostReady && !m_pending && !hostStillWhole()) {
            hostLost(QStringLiteral("ページの描画プロセスが失われました"));
        }
    }
    ++m_navigation;
    // The bound runs from the first navigation still pending; a later one does not put it off.
    if (!m_pending)
        m_bound.start(loadBoundMs() + kHostGraceMs);
    m_pending = true;
    if (m_host == nullptr)
        startHost();
    if (m_host == nullptr)
        return; // could not start: completed with our page already
    if (m_hostReady) {
        m_channel->send(HostMessage::Navigate, HostChannel::pack(address));
    } else {
        m_queuedAddress = address;
        m_addressQueued = true;
    }
}

QString RemoteEngine::title() const
{
    return m_title;
}

void RemoteEngine::complete(const QString& title)
{
    m_pending = false;
    m_bound.stop();
    m_title = title;
    if (m_resting)
        m_still->setAccessibleName(stillName(title));
    m_notices.documentComplete();
}

void RemoteEngine::onBound()
{
    if (m_pending)
        hostLost(QStringLiteral("ページのプロセスが応答しません"));
}

void RemoteEngine::onMessage(quint32 kind, const QByteArray& payload, int fd)
{
    using namespace HostMessage;
    switch (kind) {
    case Ready: {
        m_hostReady = true;
        sendSize();
        // The kept cookies first: the channel keeps the order, so the store has them before the navigation.
        if (m_jar == nullptr)
            m_jar = new CookieJar(CookieJar::defaultFile(), m_notices.storeProblem, this);
        m_jar->flush();
        QList<QByteArray> forms;
        for (const QNetworkCookie& cookie : m_jar->load())
            forms.append(cookie.toRawForm(QNetworkCookie::Full));
        m_channel->send(Cookies, HostChannel::pack(forms));
        if (m_addressQueued) {
            m_addressQueued = false;
            m_channel->send(Navigate, HostChannel::pack(m_queuedAddress));
        }
        if (m_view->hasFocus())
            m_channel->send(FocusIn, HostChannel::pack(qint32(Qt::OtherFocusReason)));
        break;
    }
    case CookieAdded:
    case CookieRemoved: {
        QByteArray form;
        if (m_jar == nullptr || !HostChannel::unpack(payload, form))
            break;
        for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(form)) {
            if (kind == CookieAdded)
                m_jar->insert(cookie);
            else
                m_jar->remove(cookie);
        }
        break;
    }
    case Completed: {
        QString title;
        QString url;
        bool timedOut = false;
        QString failure;
        if (!HostChannel::unpack(payload, title, url, timedOut, failure))
            break;
        m_url = url;
        m_loadFailure = failure;
        m_restartBeforeNext = timedOut;
        complete(title);
        break;
    }
    case StoreProblem: {
        QString message;
        if (HostChannel::unpack(payload, message) && m_notices.storeProblem)
            m_notices.storeProblem(message);
        break;
    }
    case ScrollBars:
        HostChannel::unpack(payload, m_scrollBars);
        break;
    case TitleChanged:
        HostChannel::unpack(payload, m_title);
        break;
    case Frame:
        onFrame(payload, fd);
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
        onPopupFrame(payload);
        break;
    case PopupClosed:
        onPopupClosed(payload);
        break;
    case Clipboard: {
        QString text;
        if (HostChannel::unpack(payload, text))
            QGuiApplication::clipboard()->setText(text);
        break;
    }
    case InputMethodState: {
        bool enabled = false;
        if (!HostChannel::unpack(payload, enabled, m_view->m_imCursor, m_view->m_imSurrounding, m_view->m_imPosition,
                                 m_view->m_imAnchor))
            break;
        m_view->m_imEnabled = enabled;
        m_view->setAttribute(Qt::WA_InputMethodEnabled, enabled);
        if (m_view->hasFocus())
            QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
        break;
    }
    default:
        break;
    }
}

void RemoteEngine::onFrame(const QByteArray& payload, int fd)
{
    QSize size;
    qreal ratio = 1;
    QRect damage;
    if (!HostChannel::unpack(payload, size, ratio, damage) || size.isEmpty())
        return;
    if (fd >= 0) {
        if (m_frameMemory != nullptr)
            ::munmap(m_frameMemory, m_frameBytes);
        m_frameMemory = nullptr;
        m_frameBytes = size_t(size.width()) * size_t(size.height()) * 4;
        void* memory = ::mmap(nullptr, m_frameBytes, PROT_READ, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED)
            return;
        m_frameMemory = static_cast<uchar*>(memory);
        m_frameSize = size;
    }
    if (m_frameMemory == nullptr || size != m_frameSize)
        return;
    // Copied, the host may draw the next frame into the same memory.
    m_frame = QImage(m_frameMemory, size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied)
                  .copy();
    m_frame.setDevicePixelRatio(ratio);
    m_channel->send(HostMessage::FrameTaken);
    m_sinceFrame.restart();
    if (!m_resting)
        m_view->update();
}

void RemoteEngine::onLoginAsked(const QByteArray& payload)
{
    QString host;
    QString realm;
    HostChannel::unpack(payload, host, realm);
    // Without a display nobody can answer: declined at once.
    if (m_login || !hasWindowSystem()) {
        m_channel->send(HostMessage::LoginAnswer, HostChannel::pack(false, QString(), QString()));
        return;
    }
    QUrl where;
    where.setScheme(QStringLiteral("http"));
    where.setHost(host);
    LoginDialog dialog(where, realm, m_view);
    m_login = &dialog;
    m_loginCancelled = false;
    HostChannel* asked = m_channel;
    if (m_notices.dialogOpen)
        m_notices.dialogOpen(true);
    // It does not wait for ever, nor take the keyboard from what the user is typing elsewhere.
    const bool accepted = dialog.ask(loadBoundMs());
    m_login = nullptr;
    if (m_notices.dialogOpen)
        m_notices.dialogOpen(false);
    // Only the host that asked, and only while it still waits, gets the answer.
    if (m_loginCancelled || asked != m_channel || m_channel == nullptr)
        return;
    m_channel->send(HostMessage::LoginAnswer, HostChannel::pack(accepted, accepted ? dialog.user() : QString(),
                                                                accepted ? dialog.password() : QString()));
}

void RemoteEngine::onMenu(const QByteArray& payload)
{
    QPoint position;
    QStringList entries;
    QList<bool> enabled;
    if (!HostChannel::unpack(payload, position, entries, enabled) || entries.size() != enabled.size())
        return;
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
    HostChannel* asked = m_channel;
    connect(menu, &QMenu::aboutToHide, this, [this, chosen, asked] {
        // triggered comes after aboutToHide: the choice is sent once both are done.
        QTimer::singleShot(0, this, [this, chosen, asked] {
            if (asked == m_channel && m_channel != nullptr)
                m_channel->send(HostMessage::MenuChosen, HostChannel::pack(qint32(*chosen)));
        });
    });
    menu->popup(m_view->mapToGlobal(position));
}

void RemoteEngine::onPopupFrame(const QByteArray& payload)
{
    quint32 serial = 0;
    QRect place;
    qreal ratio = 1;
    QSize size;
    QByteArray pixels;
    if (!HostChannel::unpack(payload, serial, place, ratio, size, pixels) || size.isEmpty() || place.isEmpty() ||
        pixels.size() != qsizetype(size.width()) * size.height() * 4 || m_resting || !m_view->isVisible())
        return;
    if (!m_popup)
        m_popup = new PopupView(*this, m_view);
    m_popup->m_serial = serial;
    m_popup->m_picture = QImage(reinterpret_cast<const uchar*>(pixels.constData()), size.width(), size.height(),
                                size.width() * 4, QImage::Format_ARGB32_Premultiplied)
                             .copy();
    m_popup->m_picture.setDevicePixelRatio(ratio);
    const QRect shown(m_view->mapToGlobal(place.topLeft()), place.size());
    if (m_popup->geometry() != shown)
        m_popup->setGeometry(shown);
    if (m_popup->isVisible())
        m_popup->update();
    else
        m_popup->show();
    send(HostMessage::PopupTaken, HostChannel::pack(serial));
}

void RemoteEngine::onPopupClosed(const QByteArray& payload)
{
    quint32 serial = 0;
    if (HostChannel::unpack(payload, serial) && m_popup && m_popup->m_serial == serial)
        m_popup->shut();
}

void RemoteEngine::shutPopup()
{
    if (m_popup)
        m_popup->shut();
}

void RemoteEngine::rest()
{
    // Called as a page completes: the picture is taken once the page has drawn what it shows.
    if (m_resting || m_pending || m_login || !m_view->isVisible() || m_host == nullptr)
        return;
    m_restWanted = true;
    m_scrollBars = QSize();
    m_channel->send(HostMessage::MeasureScrollBars);
    m_restAsked.start();
    m_sinceFrame.restart();
    m_settle.start();
}

void RemoteEngine::settleRest()
{
    if (!m_restWanted || m_pending || m_login) {
        m_settle.stop();
        return;
    }
    if (m_sinceFrame.elapsed() < kSettledMs && m_restAsked.elapsed() < kLongestSettleMs)
        return;
    m_settle.stop();
    m_restWanted = false;
    const qreal ratio = m_container->devicePixelRatioF();
    const QSize shown = (m_container->size() - m_scrollBars.expandedTo(QSize(0, 0))).expandedTo(QSize(1, 1));
    QPixmap still((QSizeF(shown) * ratio).toSize());
    still.setDevicePixelRatio(ratio);
    still.fill(Qt::white);
    {
        QPainter painter(&still);
        painter.drawImage(QPointF(0, 0), m_frame);
    }
    m_still->setPixmap(still);
    m_still->setAccessibleName(stillName(m_title));
    const bool focused = m_view->hasFocus();
    showLayer(m_still);
    if (focused)
        m_still->setFocus();
    m_resting = true;
    // The host goes, and the engine's processes with it.
    shutPopup();
    if (m_host != nullptr) {
        QProcess* host = m_host;
        host->setProperty("quitting", true);
        host->disconnect(this);
        m_host = nullptr;
        if (m_channel != nullptr) {
            m_channel->send(HostMessage::Quit);
            m_channel->disconnect(this);
        }
        HostChannel* channel = m_channel;
        m_channel = nullptr;
        m_hostReady = false;
        if (m_frameMemory != nullptr) {
            ::munmap(m_frameMemory, m_frameBytes);
            m_frameMemory = nullptr;
            m_frameSize = QSize();
        }
        const auto finish = [host, channel] {
            if (host->state() != QProcess::NotRunning) {
                const qint64 pid = host->processId();
                for (const qint64 process : descendants(pid))
                    ::kill(pid_t(process), SIGKILL);
                ::kill(-pid_t(pid), SIGKILL);
                host->waitForFinished(1000);
            }
            host->deleteLater();
            if (channel != nullptr)
                channel->deleteLater();
        };
        connect(host, &QProcess::finished, this, finish);
        QTimer::singleShot(kQuitBoundMs, host, finish);
    }
}

void RemoteEngine::wake(bool reload)
{
    if (!m_resting)
        return;
    m_resting = false;
    const bool focused = m_still->hasFocus();
    showLayer(m_view);
    if (focused)
        m_view->setFocus();
    // Woken by the user, the page is loaded again; woken by a navigation, that navigation is the only load.
    if (reload)
        navigate(m_url);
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
    // The user reaches for the page: it comes back to life, loaded again.
    if (watched == m_still && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress)) {
        QTimer::singleShot(0, this, [this] {
            try {
                wake(true);
            } catch (const RuntimeError& error) {
                if (m_notices.failure)
                    m_notices.failure(error.text());
            }
        });
    }
    return QObject::eventFilter(watched, event);
}
