// Prints what the real host address lookup finds on this machine, between brackets.
#include "address/HostAddressLookup.h"
#include "address/MessageBox.h"
#include "address/PosixSockets.h"
#include "core/RuntimeError.h"

#include <cstdio>

namespace {
class PrintedMessage : public MessageBox
{
public:
    // Goes to stderr, so that stdout carries nothing but the bracketed address or the error line.
    void showMessage(const QString& text) override { std::fprintf(stderr, "message: %s\n", text.toUtf8().constData()); }
};
} // namespace

int main()
{
    PosixSockets sockets;
    PrintedMessage message;
    HostAddressLookup lookup(sockets, message);
    try {
        std::printf("[%s]\n", lookup.LookupHostAddress().toUtf8().constData());
    } catch (const RuntimeError& error) {
        // A failed lookup prints its number and description where the address would be, without
        // brackets, and the exit status 1 tells a script the same.
        std::printf("error %d:%s\n", error.number(), error.description().toUtf8().constData());
        return 1;
    }
    return 0;
}
