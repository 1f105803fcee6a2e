#include "browser/WebBrowser.h"

#include "browser/BrowserEngine.h"
#include "core/RuntimeError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>
#include <QResizeEvent>

#include <cstdio>

#include <utility>

WebBrowser::WebBrowser(QString enginePath, QWidget* parent) : QWidget(parent), m_enginePath(std::move(enginePath))
{
    setObjectName(QStringLiteral("WB"));
    QWidget::setVisible(false);
}

WebBrowser::~WebBrowser() = default;

QString WebBrowser::defaultEnginePath()
{
    const QString folder = QCoreApplication::applicationDirPath();
    const QString name = QStringLiteral("libtolvane_webengine.so");
    QString beside = folder + QLatin1Char('/') + name;
    if (QFileInfo::exists(beside))
        return beside;
    return QDir::cleanPath(folder + QStringLiteral("/" TOLVANE_ENGINE_RELATIVE_DIR "/") + name);
}

namespace {

QtMessageHandler g_nextHandler = nullptr;

// Loaded after the application exists, Qt WebEngine renders in software and says so three times; for a
// few small pages that is all that is needed, so those notes are not passed on.
void dropSoftwareRenderingNotes(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    static const char* const notes[] = {
        "Qt WebEngine seems to be initialized from a plugin.",
        "WebEngineContext used before QtWebEngineCore::initialize() or OpenGL context creation failed.",
        "No suitable graphics backend found",
    };
    for (const char* note : notes) {
        if (message.startsWith(QLatin1String(note)))
            return;
    }
    if (g_nextHandler != nullptr)
        g_nextHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
}

} // namespace

BrowserEngine& WebBrowser::engine()
{
    if (m_engine)
        return *m_engine;
    g_nextHandler = qInstallMessageHandler(dropSoftwareRenderingNotes);
    struct RestoreHandler
    {
        ~RestoreHandler() { qInstallMessageHandler(g_nextHandler); }
    } restore;
    QPluginLoader loader(m_enginePath);
    auto* factory = qobject_cast<BrowserEngineFactory*>(loader.instance());
    if (factory == nullptr)
        throw RuntimeError(ErrorNumber::CannotCreateObject, loader.errorString());
    m_engine =
        factory->createEngine(this, {[this] { emit DocumentComplete(); }, [this](bool open) { emit dialogOpen(open); },
                                     [this](const QString& message) { emit storeProblem(message); }});
    QWidget* view = m_engine->widget();
    view->setGeometry(rect());
    setFocusProxy(view);
    view->show();
    return *m_engine;
}

void WebBrowser::Navigate2(const QString& address)
{
    engine().navigate(address);
}

QString WebBrowser::LocationName() const
{
    return m_engine ? m_engine->title() : QString();
}

QString WebBrowser::loadFailure() const
{
    return QString();
}

void WebBrowser::rest()
{
    if (m_engine)
        m_engine->rest();
}

void WebBrowser::setBrowserVisible(bool visible)
{
    if (visible)
        engine();
    QWidget::setVisible(visible);
}

bool WebBrowser::isBrowserVisible() const
{
    return !isHidden();
}

void WebBrowser::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_engine)
        m_engine->widget()->setGeometry(rect());
}
