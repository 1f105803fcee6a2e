#include "monitor/RuntimeError.h"

#include <new>
#include <utility>

RuntimeError::RuntimeError(qint32 number, QString description)
    : m_number(number), m_description(std::move(description)),
      m_what(QByteArray::number(number) + ':' + m_description.toUtf8())
{
}

RuntimeError currentError()
{
    try {
        throw;
    } catch (const RuntimeError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return RuntimeError(ErrorNumber::OutOfMemory, QStringLiteral("Out of memory"));
    } catch (const std::exception& error) {
        return RuntimeError(ErrorNumber::Unexpected, QString::fromLocal8Bit(error.what()));
    } catch (...) {
        return RuntimeError(ErrorNumber::Unexpected, QStringLiteral("Unknown error"));
    }
}
