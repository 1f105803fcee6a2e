/*
 * Holds the place of the page in the window and creates the engine behind it on first need.
 * Navigate2() and setBrowserVisible(true) go through engine(), which creates it; the queries,
 * rest() and resizing only use one that exists. The engine's notices come back out as this
 * widget's signals.
 */
#include "browser/WebBrowser.h"

#include "browser/RemoteEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QResizeEvent>

#include <utility>

WebBrowser::WebBrowser(QString enginePath, QWidget* parent) : QWidget(parent), m_enginePath(std::move(enginePath))
{
    setObjectName(QStringLiteral("WB"));
    // Hidden explicitly, so that showing the parent does not show it too.
    QWidget::setVisible(false);
}

WebBrowser::~WebBrowser() = default;

QString WebBrowser::defaultEnginePath()
{
    const QString folder = QCoreApplication::applicationDirPath();
    const QString name = QStringLiteral("tolvane-page-host");
    QString beside = folder + QLatin1Char('/') + name;
    if (QFileInfo::exists(beside))
        return beside;
    // Returned without a check that the file exists.
    return QDir::cleanPath(folder + QStringLiteral("/" TOLVANE_HOST_RELATIVE_DIR "/") + name);
}

RemoteEngine& WebBrowser::engine()
{
    if (m_engine)
        return *m_engine;
    m_engine = std::make_unique<RemoteEngine>(
        m_enginePath, this,
        BrowserEngine::Notices{[this] { emit DocumentComplete(); }, [this](bool open) { emit dialogOpen(open); },
                               [this](const QString& why) { emit engineFailed(why); },
                               [this](const QString& message) { emit storeProblem(message); }});
    QWidget* view = m_engine->widget();
    // Resizes before this point had no view to reach, so it takes the current size here.
    view->setGeometry(rect());
    setFocusProxy(view);
    // Qt does not show a child by itself when it is added to a parent already visible.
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
    return m_engine ? m_engine->loadFailure() : QString();
}

void WebBrowser::rest()
{
    if (m_engine)
        m_engine->rest();
}

qint64 WebBrowser::hostProcessId() const
{
    return m_engine ? m_engine->hostProcessId() : 0;
}

void WebBrowser::setBrowserVisible(bool visible)
{
    if (visible)
        engine();
    QWidget::setVisible(visible);
}

bool WebBrowser::isBrowserVisible() const
{
    // Tells this widget's own state: true even while the window around it is not shown, where
    // isVisible() would be false.
    return !isHidden();
}

void WebBrowser::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_engine)
        m_engine->widget()->setGeometry(rect());
}
