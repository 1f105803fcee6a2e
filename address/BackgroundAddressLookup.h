#pragma once

#include "address/AddressSource.h"

#include <QObject>
#include <QTimer>

#include <memory>

class MessageBox;

// Runs another source's lookup on a thread of its own, so that a resolver that does not answer never holds
// up the thread that asked. The outcome comes back to the asking thread; a lookup that takes longer than
// the bound is answered with a time-out failure, its late result is dropped, and no other lookup starts
// until it has ended. The source's message box is shown on the asking thread, and the bound waits while
// it is open.
class BackgroundAddressLookup : public QObject, public AddressSource
{
public:
    static constexpr int DefaultBoundMs = 25000;

    explicit BackgroundAddressLookup(MessageBox& messageBox, int boundMs = DefaultBoundMs);
    ~BackgroundAddressLookup() override;

    // The message box to give the source: callable from its thread, it shows the message here.
    MessageBox& messageRelay();
    // The source must outlive every lookup thread, which may outlast this object when the program ends.
    void setSource(AddressSource& source);

    // In place, on the caller's thread.
    QString LookupHostAddress() override;
    bool lookUp(const Done& done) override;

private:
    struct Shared;
    void deliver(quint64 lookup, const Outcome& outcome);
    void showRelayed(const QString& text);

    std::shared_ptr<Shared> m_shared;
    AddressSource* m_source = nullptr;
    QTimer m_bound;
    int m_boundMs;
    Done m_done;
    quint64 m_lookup = 0; // the lookup whose outcome is awaited; 0 when none is
};
