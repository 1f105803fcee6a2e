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
    virtual void setBrowserVisible(bool visible) = 0;
};
