#pragma once

#include <QString>

// Gives the machine's current IPv4 address as dotted text, or the empty text when there is none.
// May throw RuntimeError.
class AddressSource
{
public:
    virtual ~AddressSource() = default;
    virtual QString LookupHostAddress() = 0;
};
