#include "core/OwnFiles.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OwnFiles {

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr char kDraftMark[] = ".saving.";

FileError systemError(int code)
{
    return FileError{code, QString::fromLocal8Bit(std::strerror(code))};
}

FileError notRegular()
{
    return FileError{EINVAL, QStringLiteral("通常のファイルではありません")};
}

FileError tooLarge(qint64 size)
{
    return FileError{EFBIG,
                     QStringLiteral("ファイルが大きすぎます (") + QString::number(size) + QStringLiteral(" バイト)")};
}

// A descriptor that is closed once, by its owner; close() says whether the close itself succeeded.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Descriptor& operator=(Descriptor&&) = delete;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }
    int close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// Opened without following a link at the name and without waiting (a FIFO with nobody at its other end
// would hold the open for good), and kept only when fstat says it is a regular file.
Expected<Descriptor> openRegular(const QString& path, int flags, struct stat& status)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
        const int error = errno;
        // A link at the name (ELOOP), or a FIFO opened for writing with no reader (ENXIO).
        return error == ELOOP || error == ENXIO ? notRegular() : systemError(error);
    }
    Descriptor opened(fd);
    if (::fstat(fd, &status) != 0)
        return systemError(errno);
    if (!S_ISREG(status.st_mode))
        return notRegular();
    return opened;
}

int writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t done = ::write(fd, data, size_t(left));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (done == 0)
            return EIO;
        data += done;
        left -= done;
    }
    return 0;
}

// A file system that cannot sync at all (EINVAL: some FUSE file systems) keeps the file as well as it can.
int syncToDisk(int fd)
{
    return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

// Drafts of this file whose save was killed on its way: named by a process that no longer runs. Those of a
// copy of the program that is saving now are left to it. Removing one is tidying, not part of this save:
// a draft that will not go is left.
void removeStaleDrafts(const QString& folder, const QString& fileName)
{
    DIR* entries = ::opendir(QFile::encodeName(folder).constData());
    if (entries == nullptr)
        return;
    const QByteArray prefix = QFile::encodeName(fileName) + kDraftMark;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith(prefix))
            continue;
        const QByteArray rest = name.mid(prefix.size());
        bool isNumber = false;
        const qlonglong pid = rest.left(rest.indexOf('.')).toLongLong(&isNumber);
        if (!isNumber || pid <= 0 || pid == self)
            continue;
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(entries), name.constData(), 0);
    }
    ::closedir(entries);
}

} // namespace

Expected<QByteArray> read(const QString& path, qint64 largest)
{
    struct stat status = {};
    Expected<Descriptor> opened = openRegular(path, O_RDONLY, status);
    if (!opened)
        return opened.error();
    if (status.st_size > largest)
        return tooLarge(status.st_size);
    QByteArray bytes;
    bytes.reserve(qsizetype(status.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t done = ::read(opened.value().fd(), chunk, sizeof chunk);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        if (done == 0)
            return bytes;
        if (bytes.size() + done > largest) // it grew while being read
            return tooLarge(bytes.size() + done);
        bytes.append(chunk, qsizetype(done));
    }
}

Expected<QByteArray> readLastLines(const QString& path, qint64 largest)
{
    struct stat status = {};
    Expected<Descriptor> opened = openRegular(path, O_RDONLY, status);
    if (!opened)
        return opened.error();
    const qint64 from = status.st_size > largest ? status.st_size - largest : 0;
    QByteArray bytes(qsizetype(status.st_size - from), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t done = ::pread(opened.value().fd(), bytes.data() + got, size_t(bytes.size() - got), from + got);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return systemError(errno);
        }
        if (done == 0)
            break; // it shrank meanwhile
        got += done;
    }
    bytes.truncate(got);
    if (from > 0) {
        // The first line was cut where the reading began.
        const qsizetype end = bytes.indexOf('\n');
        bytes = end < 0 ? QByteArray() : bytes.mid(end + 1);
    }
    return bytes;
}

Expected<Saved> append(const QString& path, const QByteArray& bytes)
{
    if (Expected<Saved> folder = makeFolder(QFileInfo(path).absolutePath()); !folder)
        return folder.error();
    struct stat status = {};
    Expected<Descriptor> opened = openRegular(path, O_WRONLY | O_APPEND | O_CREAT, status);
    if (!opened)
        return opened.error();
    Descriptor& file = opened.value();
    if ((status.st_mode & 07777) != kOwnerOnly && ::fchmod(file.fd(), kOwnerOnly) != 0)
        return systemError(errno);
    if (const int error = writeAll(file.fd(), bytes))
        return systemError(error);
    if (const int error = syncToDisk(file.fd()))
        return systemError(error);
    if (const int error = file.close())
        return systemError(error);
    return Saved{};
}

Expected<Saved> save(const QString& path, const QByteArray& bytes)
{
    Expected<Draft> draft = Draft::create(path, bytes);
    if (!draft)
        return draft.error();
    return draft.value().commit();
}

Expected<Saved> makeFolder(const QString& folder)
{
    const QByteArray name = QFile::encodeName(folder);
    struct stat status = {};
    if (::stat(name.constData(), &status) == 0)
        return S_ISDIR(status.st_mode) ? Expected<Saved>(Saved{}) : Expected<Saved>(systemError(ENOTDIR));
    if (errno != ENOENT)
        return systemError(errno);
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent != folder) {
        if (Expected<Saved> made = makeFolder(parent); !made)
            return made;
    }
    if (::mkdir(name.constData(), S_IRWXU) != 0 && errno != EEXIST)
        return systemError(errno);
    return Saved{};
}

Draft::Draft(QString file, QString draft) : m_file(std::move(file)), m_draft(std::move(draft)) {}

Draft::Draft(Draft&& other) noexcept : m_file(std::move(other.m_file)), m_draft(std::move(other.m_draft))
{
    other.m_draft.clear();
}

Draft::~Draft()
{
    // Not committed: the file stays as it was, and nothing of the attempt is left beside it.
    if (!m_draft.isEmpty())
        ::unlink(QFile::encodeName(m_draft).constData());
}

Expected<Draft> Draft::create(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (Expected<Saved> made = makeFolder(folder); !made)
        return made.error();
    removeStaleDrafts(folder, info.fileName());

    static std::atomic<quint64> drafts{0};
    const QString stem = folder + QLatin1Char('/') + info.fileName() + QLatin1String(kDraftMark) +
                         QString::number(::getpid()) + QLatin1Char('.');
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = stem + QString::number(++drafts);
        const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kOwnerOnly);
        if (fd < 0) {
            if (errno == EEXIST)
                continue; // left by an earlier process of the same number
            return systemError(errno);
        }
        Descriptor file(fd);
        Draft draft(path, name); // removed again unless it reaches the commit
        // The mask of the process may have taken bits away; the draft is the user's alone, never more.
        if (::fchmod(fd, kOwnerOnly) != 0)
            return systemError(errno);
        if (const int error = writeAll(fd, bytes))
            return systemError(error);
        if (const int error = file.close())
            return systemError(error);
        return draft;
    }
    return systemError(EEXIST);
}

Expected<Saved> Draft::commit()
{
    // A writer that filled the draft by name may have replaced it: it must still be a regular file of ours.
    struct stat status = {};
    Expected<Descriptor> opened = openRegular(m_draft, O_RDONLY, status);
    if (!opened)
        return opened.error();
    Descriptor& file = opened.value();
    if ((status.st_mode & 07777) != kOwnerOnly && ::fchmod(file.fd(), kOwnerOnly) != 0)
        return systemError(errno);
    if (const int error = syncToDisk(file.fd()))
        return systemError(error);
    if (const int error = file.close())
        return systemError(error);

    const QByteArray folderName = QFile::encodeName(QFileInfo(m_file).absolutePath());
    const int folderFd = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return systemError(errno);
    Descriptor folder(folderFd);
    if (::rename(QFile::encodeName(m_draft).constData(), QFile::encodeName(m_file).constData()) != 0)
        return systemError(errno);
    m_draft.clear();
    // The rename is on the disk only once its folder is.
    if (const int error = syncToDisk(folder.fd()))
        return systemError(error);
    if (const int error = folder.close())
        return systemError(error);
    return Saved{};
}

} // namespace OwnFiles
