/*
 * Runs a source's lookup on a detached thread and posts its outcome back to the object's event
 * loop, while a timer answers instead if it takes too long. Each lookup has a number: whichever of
 * the two comes first sets the awaited number to 0, and the other then does nothing. What both
 * threads touch sits in a shared block that the thread keeps alive. A source must be set before
 * the first lookup.
 */
#include "address/BackgroundAddressLookup.h"

#include "address/MessageBox.h"
#include "core/RuntimeError.h"

#include <QSemaphore>
#include <QThread>

#include <mutex>
#include <thread>

namespace {

// Passes a message from the lookup's thread to the object's own and waits until it has been closed.
class Relay : public MessageBox
{
public:
    std::function<void(const QString&)> show;
    void showMessage(const QString& text) override { show(text); }
};

} // namespace

struct BackgroundAddressLookup::Shared
{
    std::mutex mutex;
    bool running = false;   // a lookup thread has not ended yet
    bool abandoned = false; // the object is gone; nothing may be handed to it
    QThread* owner = nullptr;
    Relay relay;
};

BackgroundAddressLookup::BackgroundAddressLookup(MessageBox& messageBox, int boundMs)
    : m_shared(std::make_shared<Shared>()), m_boundMs(boundMs)
{
    m_bound.setSingleShot(true);
    connect(&m_bound, &QTimer::timeout, this, [this] {
        if (m_lookup == 0)
            return;
        // Only the wait ends here: running stays true until the thread is done, so lookUp goes on
        // refusing.
        m_lookup = 0;
        Outcome outcome;
        outcome.failure = std::make_exception_ptr(RuntimeError(ErrorNumber::TimedOut));
        const Done done = std::move(m_done);
        done(outcome);
    });
    m_shared->owner = thread();
    // A raw pointer, because the relay lives inside the shared block and a shared_ptr held there
    // would keep the block alive for ever.
    Shared* shared = m_shared.get();
    MessageBox* target = &messageBox;
    m_shared->relay.show = [this, shared, target](const QString& text) {
        // Waiting here for a queued call would block the very thread that has to run it.
        if (QThread::currentThread() == shared->owner) {
            target->showMessage(text);
            return;
        }
        const auto closed = std::make_shared<QSemaphore>();
        {
            // The destructor takes the same lock, so it cannot come between the check and the
            // posting. The wait is outside the lock, or a lookUp made while the message is open
            // would block.
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->abandoned)
                return;
            QMetaObject::invokeMethod(
                this,
                [this, target, text, closed] {
                    // The user's time with the message is not the lookup's.
                    const bool bounded = m_bound.isActive();
                    m_bound.stop();
                    target->showMessage(text);
                    // The full bound starts again, not the time that was left.
                    if (bounded && m_lookup != 0)
                        m_bound.start(m_boundMs);
                    closed->release();
                },
                Qt::QueuedConnection);
        }
        closed->acquire();
    };
}

BackgroundAddressLookup::~BackgroundAddressLookup()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->abandoned = true;
}

MessageBox& BackgroundAddressLookup::messageRelay()
{
    return m_shared->relay;
}

void BackgroundAddressLookup::setSource(AddressSource& source)
{
    m_source = &source;
}

QString BackgroundAddressLookup::LookupHostAddress()
{
    return m_source->LookupHostAddress();
}

bool BackgroundAddressLookup::lookUp(const Done& done)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->running)
            return false;
        m_shared->running = true;
    }
    // Counting starts at 1, which leaves 0 free to mean that none is awaited.
    static quint64 lookups = 0;
    const quint64 lookup = ++lookups;
    m_lookup = lookup;
    m_done = done;
    m_bound.start(m_boundMs);
    // The source and the shared block are copied in, so this function uses the object only to
    // post, under the lock and once abandoned is ruled out.
    std::thread([this, shared = m_shared, source = m_source, lookup] {
        Outcome outcome;
        try {
            outcome.address = source->LookupHostAddress();
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->running = false;
        if (!shared->abandoned)
            QMetaObject::invokeMethod(
                this, [this, lookup, outcome] { deliver(lookup, outcome); }, Qt::QueuedConnection);
    }).detach();
    return true;
}

void BackgroundAddressLookup::deliver(quint64 lookup, const Outcome& outcome)
{
    if (lookup != m_lookup)
        return; // answered by the bound already
    m_lookup = 0;
    m_bound.stop();
    // Taken out first, because done may start the next lookup, which overwrites m_done.
    const Done done = std::move(m_done);
    done(outcome);
}
