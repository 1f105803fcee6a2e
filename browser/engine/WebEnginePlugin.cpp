#include "browser/engine/WebEnginePlugin.h"

#include "browser/engine/EngineFlags.h"
#include "browser/engine/WebEngineBrowser.h"

#include <QLoggingCategory>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <unistd.h>

std::unique_ptr<BrowserEngine> WebEnginePlugin::createEngine(QWidget* parent, BrowserEngine::Notices notices)
{
    // Chromium refuses to start its sandbox as root; for every other user it stays on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", withEngineFeatures(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    // The engine describes its OpenGL set-up on every start; QT_LOGGING_RULES can still bring that back.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    // Started after the window, the engine has no OpenGL to share and draws its pages in software anyway.
    // Composed in software too, the view draws like the window's other widgets: a view that needed an
    // OpenGL surface would make Qt replace the window's native window, which the window manager then places,
    // raises and activates anew.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return std::make_unique<WebEngineBrowser>(parent, std::move(notices));
}
