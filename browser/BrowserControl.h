#pragma once

#include <QString>

// What the update monitor asks of the embedded browser. Each call may throw RuntimeError.
class BrowserControl
{
public:
    virtual ~BrowserControl() = default;

    // Starts loading the address as typed and returns; the finished load is reported later.
    virtual void Navigate2(const QString& address) = 0;
    // The title of the document now shown.
    virtual QString LocationName() const = 0;
    // Why the navigation that completed last got no answer from a server (refused, unreachable, a TLS
    // handshake that failed, nothing loadable, no answer within the bound), in words that never hold the
    // address; empty when a server answered, whatever its status.
    virtual QString loadFailure() const = 0;
    virtual void setBrowserVisible(bool visible) = 0;
};
