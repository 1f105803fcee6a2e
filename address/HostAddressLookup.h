#pragma once

#include "address/AddressSource.h"

class MessageBox;
class Sockets;

// The first address of the local host that does not begin with "192.168.", or the last one when all do.
// Starts and cleans up the socket library on every call and keeps nothing between calls.
class HostAddressLookup : public AddressSource
{
public:
    HostAddressLookup(Sockets& sockets, MessageBox& messageBox);

    QString LookupHostAddress() override;

private:
    Sockets& m_sockets;
    MessageBox& m_messageBox;
};
