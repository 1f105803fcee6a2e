#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

// The web engine behind the browser: in the window, the page host's frames (RemoteEngine); in the page
// host, the engine's view itself (WebEngineBrowser).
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
        // The engine was lost and is started again; the text says why, for the error entry.
        std::function<void(const QString& why)> failure;
        // What the engine keeps on disk (the cookies) cannot be read or written; told once, not every time.
        std::function<void(const QString& message)> storeProblem;
    };

    virtual ~BrowserEngine() = default;

    virtual QWidget* widget() = 0;
    // Every call ends in exactly one documentComplete within the load bound, whatever the page does,
    // unless a later navigate cuts it short.
    virtual void navigate(const QString& address) = 0;
    virtual QString title() const = 0;
    // Why the navigation that completed last got no answer from a server, without its address; empty when
    // a server answered.
    virtual QString loadFailure() const = 0;
    // Nothing will change on the page for a while: its renderer may go, with a still picture of the page in
    // its place, until the user clicks or types into it or the next navigate.
    virtual void rest() = 0;
};
