#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The numbers this program raises, in the numbering its error entries have always used.
namespace ErrorNumber {
constexpr qint32 Overflow = 6;
constexpr qint32 OutOfMemory = 7;
constexpr qint32 TypeMismatch = 13;
constexpr qint32 Unexpected = 51; // a foreign exception that reached a handler's edge
constexpr qint32 FileAccess = 75;
constexpr qint32 CannotCreateObject = 429;
constexpr qint32 AutomationError = 440; // the page host, a process of its own, ended or stopped answering
constexpr qint32 TimedOut = 10060;
constexpr qint32 ResolverTryAgain = 11002;
constexpr qint32 ResolverNoRecovery = 11003;
} // namespace ErrorNumber

// A failure as the program reports it: a number and a description. The layers throw it; the tick turns it
// into its error entry, and every other handler catches it at its edge so it never crosses Qt's event loop.
class RuntimeError : public std::exception
{
public:
    // The description is the number's own text, followed by the detail when one is given.
    explicit RuntimeError(qint32 number, const QString& detail = {});

    qint32 number() const { return m_number; }
    QString description() const { return m_description; }
    // "<number>:<description>", as error entries show a failure.
    QString text() const { return QString::number(m_number) + QLatin1Char(':') + m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    qint32 m_number;
    QString m_description;
    QByteArray m_what;
};

// Inside a catch block: the exception being handled as a RuntimeError, so that foreign exceptions are
// reported in the same form.
RuntimeError currentError();
