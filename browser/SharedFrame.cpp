/*
 * Checks a frame handed over as a memfd, maps it read-only, and copies its changed rectangles row
 * by row into a private QImage. One call of take() goes through size, rectangles and descriptor in
 * that order before any pixel moves. The mapping outlives the call, so later frames of the same
 * size come without a descriptor until release() drops it.
 */
#include "browser/SharedFrame.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace {

// F_SEAL_WRITE is not demanded, since the host goes on drawing into the buffer after the
// hand-over.
constexpr int kSealsNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Why the descriptor cannot hold a frame of bytes, or empty. Sealed against shrinking, it cannot be cut
// under the mapping (a read past its end would end the window with SIGBUS); on tmpfs, not hugetlbfs, its
// pages cannot be missing when read.
QString unfit(int fd, qint64 bytes)
{
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kSealsNeeded) != kSealsNeeded)
        return QStringLiteral("記述子が封じられていません");
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || qint64(status.st_size) != bytes)
        return QStringLiteral("記述子の大きさ %1 がフレームの %2 バイトに合いません").arg(status.st_size).arg(bytes);
    struct statfs system
    {
    };
    if (::fstatfs(fd, &system) != 0 || system.f_type != TMPFS_MAGIC)
        return QStringLiteral("記述子が共有メモリではありません");
    return {};
}

} // namespace

SharedFrame::~SharedFrame()
{
    release();
}

QString SharedFrame::take(const QSize& size, qreal ratio, const QList<QRect>& rects, int fd, const QSize& largest,
                          QRegion* changed)
{
    if (size.isEmpty() || size.width() > largest.width() || size.height() > largest.height())
        return QStringLiteral("フレーム %1x%2 が表示の %3x%4 より大きいです")
            .arg(size.width())
            .arg(size.height())
            .arg(largest.width())
            .arg(largest.height());
    const QRect whole(QPoint(0, 0), size);
    // All rectangles are checked before the first is copied, so a bad one leaves the image and
    // changed as they were. In an 800x600 frame, x 790 with width 20 reaches column 809, past 799,
    // and is refused.
    for (const QRect& rect : rects) {
        if (rect.isEmpty() || !whole.contains(rect))
            return QStringLiteral("変わった所 (%1,%2 %3x%4) がフレームの外です")
                .arg(rect.x())
                .arg(rect.y())
                .arg(rect.width())
                .arg(rect.height());
    }
    if (fd >= 0) {
        // Widened before multiplying: 40000x40000x4 is 6,400,000,000, too much for an int.
        const qint64 bytes = qint64(size.width()) * qint64(size.height()) * 4;
        QString wrong = unfit(fd, bytes);
        if (!wrong.isEmpty())
            return wrong;
        release();
        void* memory = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED)
            return QStringLiteral("フレームを読めません: ") + QString::fromLocal8Bit(std::strerror(errno));
        m_memory = static_cast<const uchar*>(memory);
        m_bytes = bytes;
        m_size = size;
        m_image = QImage(size, QImage::Format_RGB32);
        // Parts that no rectangle has covered yet show white rather than uninitialised pixels.
        m_image.fill(Qt::white);
    } else if (m_memory == nullptr || size != m_size) {
        return QStringLiteral("渡されていないバッファのフレームです");
    }
    m_image.setDevicePixelRatio(ratio);
    // Rows are packed without padding. At width 800 the stride is 3200, so a rectangle at (10,2)
    // starts at byte 2*3200 + 40 = 6440.
    const qsizetype stride = qsizetype(m_size.width()) * 4;
    for (const QRect& rect : rects) {
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            std::memcpy(m_image.scanLine(y) + qsizetype(rect.x()) * 4,
                        m_memory + qsizetype(y) * stride + qsizetype(rect.x()) * 4, size_t(rect.width()) * 4);
        *changed += rect;
    }
    return {};
}

void SharedFrame::release()
{
    // The one place the window unmaps a frame.
    if (m_memory != nullptr)
        ::munmap(const_cast<uchar*>(m_memory), size_t(m_bytes));
    // With the pointer null, a second release() does nothing and take() refuses a frame that
    // brings no descriptor.
    m_memory = nullptr;
    m_bytes = 0;
    m_size = QSize();
}

void SharedFrame::clear()
{
    release();
    m_image = QImage();
}
