#pragma once

#include <QByteArray>
#include <QString>

// What an address-echo service's answer says: the address as the Internet sees this machine, or why the
// answer cannot be taken.
struct AddressAnswer
{
    QString address; // dotted text; empty when refused without one
    QString refusal; // empty when the address stands

    bool accepted() const { return refusal.isEmpty(); }
};

// Reads an HTTP answer: only a 2xx status counts, and the address is the first IPv4 address of the body
// (plain text, a "Current IP Address: ..." page), or the "ip" member of a JSON object.
AddressAnswer readAddressAnswer(int status, const QByteArray& body);

// Why an address cannot be the one the Internet sees (private, shared, loopback, ...); empty when it can.
QString refusalOf(const QString& dottedAddress);
