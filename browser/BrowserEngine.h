#pragma once

#include <QString>
#include <QtPlugin>

#include <functional>
#include <memory>

class QWidget;

// The web engine behind the browser, loaded from its own library the first time the browser is shown,
// so that a run that never shows it never pays for the engine.
class BrowserEngine
{
public:
    // What the engine tells the browser that holds it.
    struct Notices
    {
        std::function<void()> documentComplete;
        // A dialog that waits for the user (the server's login) opens or closes; while it is open, the
        // event loop runs inside it.
        std::function<void(bool open)> dialogOpen;
        // What the engine keeps on disk (the cookies) cannot be read or written; told once, not every time.
        std::function<void(const QString& message)> storeProblem;
    };

    virtual ~BrowserEngine() = default;

    virtual QWidget* widget() = 0;
    // Every call ends in exactly one documentComplete within the load bound, whatever the page does,
    // unless a later navigate cuts it short.
    virtual void navigate(const QString& address) = 0;
    virtual QString title() const = 0;
    // Nothing will change on the page for a while: its renderer may go, with a still picture of the page in
    // its place, until the user clicks or types into it or the next navigate.
    virtual void rest() = 0;
};

class BrowserEngineFactory
{
public:
    virtual ~BrowserEngineFactory() = default;

    virtual std::unique_ptr<BrowserEngine> createEngine(QWidget* parent, BrowserEngine::Notices notices) = 0;
};

#define BrowserEngineFactory_iid "com.kelpmoor.Tolvane.BrowserEngineFactory/1.2"
Q_DECLARE_INTERFACE(BrowserEngineFactory, BrowserEngineFactory_iid)
