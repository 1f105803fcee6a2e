/*
 * A Qt plugin whose factory hands its caller a ready browser engine.
 */
#pragma once

#include "browser/BrowserEngine.h"

#include <QObject>

class WebEnginePlugin : public QObject, public BrowserEngineFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID BrowserEngineFactory_iid)
    Q_INTERFACES(BrowserEngineFactory)

public:
    /* Sets process-wide environment variables before constructing the engine, because Chromium
       reads them only as it starts. */
    std::unique_ptr<BrowserEngine> createEngine(QWidget* parent, BrowserEngine::Notices notices) override;
};
