#pragma once

#include "core/FileResult.h"

#include <QByteArray>
#include <QString>

// The one way the program reads and keeps its own files (the settings, the history, the cookies). A file of
// ours is a regular file, readable and writable by the user alone; whatever else stands at its name (a link,
// a FIFO, a folder, a device) is never read, written through or waited on. A folder that is missing is made
// owner-only.
namespace OwnFiles {

// The whole file, when it is a regular file of at most `largest` bytes. No file at all is the error ENOENT.
Expected<QByteArray> read(const QString& path, qint64 largest);

// The file's last whole lines, read from its end, at most `largest` bytes of them, whatever its size.
Expected<QByteArray> readLastLines(const QString& path, qint64 largest);

// Adds the bytes at the file's end, creating it owner-only; a file someone left readable to others becomes
// owner-only again. On disk when it returns.
Expected<Saved> append(const QString& path, const QByteArray& bytes);

// Replaces the file with the bytes, in one rename of a draft (Draft below). On disk when it returns; a
// failure leaves the file as it was.
Expected<Saved> save(const QString& path, const QByteArray& bytes);

// Makes the folder and those above it that are missing, owner-only.
Expected<Saved> makeFolder(const QString& folder);

// A new version of a file, written owner-only beside it under a name no other save uses, that takes the
// file's place in one rename, which replaces the name and never follows it. Until then the file is as it
// was, and a draft never committed is removed with its object. A draft that a save killed on its way left
// behind is removed by the next draft of the same file.
class Draft
{
public:
    static Expected<Draft> create(const QString& path, const QByteArray& bytes);

    Draft(Draft&& other) noexcept;
    Draft& operator=(Draft&&) = delete;
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;
    ~Draft();

    // The draft's own name, for a writer that fills it by name; it stays a regular file of ours.
    QString path() const { return m_draft; }
    // Flushes the draft to the disk, puts it in the file's place and flushes the folder, checking each step.
    Expected<Saved> commit();

private:
    Draft(QString file, QString draft);

    QString m_file;
    QString m_draft; // empty once committed or handed on
};

} // namespace OwnFiles
