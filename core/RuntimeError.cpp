#include "core/RuntimeError.h"

#include <new>

namespace {

struct ErrorText
{
    qint32 number;
    const char* description;
};

// clang-format off
constexpr ErrorText kErrorTexts[] = {
    {ErrorNumber::Overflow,           "Overflow"},
    {ErrorNumber::OutOfMemory,        "Out of memory"},
    {ErrorNumber::TypeMismatch,       "Type mismatch"},
    {ErrorNumber::Unexpected,         ""}, // the foreign exception's own text
    {ErrorNumber::FileAccess,         "Path/File access error"},
    {ErrorNumber::CannotCreateObject, "Can't create object"},
    {ErrorNumber::AutomationError,    "Automation error"},
    {ErrorNumber::TimedOut,           "Connection timed out"},
    {ErrorNumber::ResolverTryAgain,   "Non-authoritative host not found"},
    {ErrorNumber::ResolverNoRecovery, "This is a non-recoverable error"},
};
// clang-format on

// The number's own text; empty for a number that takes its text from the detail.
QString descriptionOf(qint32 number)
{
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.number == number)
            return QString::fromLatin1(entry.description);
    }
    return {};
}

} // namespace

RuntimeError::RuntimeError(qint32 number, const QString& detail) : m_number(number)
{
    const QString own = descriptionOf(number);
    m_description = own.isEmpty() ? detail : detail.isEmpty() ? own : own + QStringLiteral(": ") + detail;
    m_what = text().toUtf8();
}

RuntimeError currentError()
{
    try {
        throw;
    } catch (const RuntimeError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return RuntimeError(ErrorNumber::OutOfMemory);
    } catch (const std::exception& error) {
        return RuntimeError(ErrorNumber::Unexpected, QString::fromLocal8Bit(error.what()));
    } catch (...) {
        return RuntimeError(ErrorNumber::Unexpected, QStringLiteral("Unknown error"));
    }
}
