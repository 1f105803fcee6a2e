#include "browser/engine/WebEnginePlugin.h"

#include "browser/engine/WebEngineBrowser.h"

#include <QLoggingCategory>

#include <unistd.h>

std::unique_ptr<BrowserEngine> WebEnginePlugin::createEngine(QWidget* parent, BrowserEngine::Notices notices)
{
    // Chromium refuses to start its sandbox as root; for every other user it stays on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The engine describes its OpenGL set-up on every start; QT_LOGGING_RULES can still bring that back.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    return std::make_unique<WebEngineBrowser>(parent, std::move(notices));
}
