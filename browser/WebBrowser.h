#pragma once

#include "browser/BrowserControl.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class BrowserEngine;

// The browser as the window holds it: a place in the window that loads its engine library the first
// time it is shown or asked to navigate.
class WebBrowser : public QWidget, public BrowserControl
{
    Q_OBJECT

public:
    explicit WebBrowser(QString enginePath, QWidget* parent = nullptr);
    ~WebBrowser() override;

    void Navigate2(const QString& address) override;
    QString LocationName() const override;
    QString loadFailure() const override;
    void setBrowserVisible(bool visible) override;
    bool isBrowserVisible() const;

    bool engineLoaded() const { return m_engine != nullptr; }
    // The page may rest: see BrowserEngine::rest.
    void rest();
    // Beside the executable when it is there (a build tree), else in the installed library folder.
    static QString defaultEnginePath();

signals:
    void DocumentComplete();
    // The server's login dialog opened or closed; the event loop runs inside it while it is open.
    void dialogOpen(bool open);
    // The browser's own file (the cookies) cannot be read or written; told once until it is written again.
    void storeProblem(const QString& message);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    BrowserEngine& engine();

    QString m_enginePath;
    std::unique_ptr<BrowserEngine> m_engine;
};
