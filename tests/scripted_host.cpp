// A stand-in for the page host: it speaks the channel as the real one does, and once asked to navigate sends
// the messages the test wrote to TOLVANE_TEST_MESSAGES (a QDataStream list of kind and payload), then completes
// the navigation with the title 代役. It lives until the window ends it or closes the channel.
#include "browser/HostChannel.h"
#include "browser/HostMessages.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QPair>

#include <unistd.h>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QList<QPair<quint32, QByteArray>> script;
    QFile file(qEnvironmentVariable("TOLVANE_TEST_MESSAGES"));
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream in(&file);
        in.setVersion(QDataStream::Qt_6_4);
        in >> script;
    }
    HostChannel* channel = nullptr;
    channel = new HostChannel(
        3,
        [&](HostChannel::Message& message) {
            if (message.fd >= 0)
                ::close(message.fd);
            if (message.kind == HostMessage::Quit) {
                QCoreApplication::quit();
            } else if (message.kind == HostMessage::Navigate) {
                QString address;
                HostChannel::unpack(message.payload, address);
                for (const auto& [kind, payload] : std::as_const(script))
                    channel->send(kind, payload);
                channel->send(HostMessage::Completed,
                              HostChannel::pack(QStringLiteral("代役"), address, false, QString()));
            }
        },
        &app);
    QObject::connect(channel, &HostChannel::closed, &app, &QCoreApplication::quit);
    channel->send(HostMessage::Ready);
    return QCoreApplication::exec();
}
