#pragma once

#include "browser/BrowserControl.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class RemoteEngine;

// The browser as the window holds it: a place in the window that starts the page host the first time it is
// shown or asked to navigate.
class WebBrowser : public QWidget, public BrowserControl
{
    Q_OBJECT

public:
    // hostPath: the page host's executable.
    explicit WebBrowser(QString hostPath, QWidget* parent = nullptr);
    ~WebBrowser() override;

    void Navigate2(const QString& address) override;
    QString LocationName() const override;
    QString loadFailure() const override;
    void setBrowserVisible(bool visible) override;
    bool isBrowserVisible() const;

    bool engineLoaded() const { return m_engine != nullptr; }
    // The page may rest: see BrowserEngine::rest.
    void rest();
    // The page host's process id, 0 while none runs.
    qint64 hostProcessId() const;
    // Beside the executable when it is there (a build tree), else in the installed helper folder.
    static QString defaultEnginePath();

signals:
    void DocumentComplete();
    // The server's login dialog opened or closed; the event loop runs inside it while it is open.
    void dialogOpen(bool open);
    // The page host was lost (ended, or answered nothing within the bound) and will be started again.
    void engineFailed(const QString& why);
    // The browser's own file (the cookies) cannot be read or written; told once until it is written again.
    void storeProblem(const QString& message);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    RemoteEngine& engine();

    QString m_enginePath;
    std::unique_ptr<RemoteEngine> m_engine;
};
