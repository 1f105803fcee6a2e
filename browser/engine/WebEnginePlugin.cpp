#include "browser/engine/WebEnginePlugin.h"

#include "browser/engine/WebEngineBrowser.h"

#include <unistd.h>

std::unique_ptr<BrowserEngine> WebEnginePlugin::createEngine(QWidget* parent, std::function<void()> documentComplete)
{
    // Chromium refuses to start its sandbox as root; for every other user it stays on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return std::make_unique<WebEngineBrowser>(parent, std::move(documentComplete));
}
