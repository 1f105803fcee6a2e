#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <optional>

// Gives the machine's current IPv4 address as dotted text, or the empty text when there is none.
// May throw RuntimeError.
class AddressSource
{
public:
    // What a lookup came to: the address, or the failure it raised, or neither when there is nothing to act
    // on yet.
    struct Outcome
    {
        std::optional<QString> address;
        std::exception_ptr failure;
        // False when the address is the last good one, kept while the source fails to give a new one.
        bool current = true;
    };
    using Done = std::function<void(const Outcome&)>;

    virtual ~AddressSource() = default;
    virtual QString LookupHostAddress() = 0;

    // Starts a lookup whose outcome reaches done on the caller's thread, perhaps before this returns.
    // False, and done is never called, while an earlier lookup still runs.
    virtual bool lookUp(const Done& done)
    {
        Outcome outcome;
        try {
            outcome.address = LookupHostAddress();
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        done(outcome);
        return true;
    }
};
