#pragma once

#include <QString>

#include <cerrno>
#include <optional>
#include <utility>

// Why a file could not be read or kept: the system's error number and its text (or ours, where the system
// reported nothing, as for a file that is not a regular file). Never any of the file's contents.
struct FileError
{
    int code = 0;
    QString reason;

    bool missing() const { return code == ENOENT; }
};

// A file operation's value, or the error in its place; the caller looks at which, and reports the error once.
template <typename T> class [[nodiscard]] Expected
{
public:
    Expected(const T& value) : m_value(value) {}
    Expected(T&& value) : m_value(std::move(value)) {}
    Expected(FileError error) : m_error(std::move(error)) {}

    explicit operator bool() const { return m_value.has_value(); }
    T& value() & { return *m_value; }
    const T& value() const& { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    const FileError& error() const { return *m_error; }

private:
    std::optional<T> m_value;
    std::optional<FileError> m_error;
};

// The value of an operation that gives nothing but its success.
struct Saved
{
};
