#include "browser/host/FrameSurface.h"

#include "browser/channel/HostSchema.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Where, within a row of pixels, two rows differ: first and last pixel, or nothing.
std::optional<std::pair<int, int>> differing(const quint32* now, const quint32* before, int from, int to)
{
    int first = from;
    while (first < to && now[first] == before[first])
        ++first;
    if (first == to)
        return std::nullopt;
    int last = to - 1;
    while (now[last] == before[last])
        --last;
    return std::make_pair(first, last);
}

} // namespace

FrameSurface::~FrameSurface()
{
    reset();
}

void FrameSurface::reset()
{
    if (m_memory != nullptr)
        ::munmap(m_memory, size_t(m_bytes));
    if (m_fd >= 0)
        ::close(m_fd);
    m_memory = nullptr;
    m_fd = -1;
    m_bytes = 0;
    m_size = QSize();
}

QList<QRect> FrameSurface::changedRects(const QImage& now, const uchar* before, qsizetype beforeStride,
                                        const QRect& area)
{
    // Runs of changed rows, each as wide as its rows' changes.
    QList<QRect> runs;
    QRect run;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(now.constScanLine(y));
        const auto* old = reinterpret_cast<const quint32*>(before + qsizetype(y) * beforeStride);
        const std::optional<std::pair<int, int>> changed = differing(row, old, area.left(), area.right() + 1);
        if (!changed) {
            if (!run.isNull())
                runs.append(run);
            run = QRect();
            continue;
        }
        const QRect line(QPoint(changed->first, y), QPoint(changed->second, y));
        run = run.isNull() ? line : run.united(line);
    }
    if (!run.isNull())
        runs.append(run);
    // Runs close together are one rectangle, the closer first, until they are few enough to send.
    for (int gap = 8; runs.size() > HostSchema::kMostChangedRects; gap *= 2) {
        QList<QRect> merged;
        for (const QRect& next : std::as_const(runs)) {
            if (!merged.isEmpty() && next.top() - merged.last().bottom() <= gap)
                merged.last() = merged.last().united(next);
            else
                merged.append(next);
        }
        runs = merged;
    }
    return runs;
}

std::optional<FrameSurface::Frame> FrameSurface::update(const QImage& picture, const QRegion& painted)
{
    Frame frame;
    frame.size = picture.size();
    const QRect whole(QPoint(0, 0), frame.size);
    if (frame.size.isEmpty())
        return std::nullopt;
    const qsizetype stride = qsizetype(frame.size.width()) * 4;
    if (frame.size != m_size) {
        reset();
        const qint64 bytes = qint64(stride) * frame.size.height();
        m_fd = ::memfd_create("tolvane-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (m_fd < 0 || ::ftruncate(m_fd, off_t(bytes)) != 0 ||
            ::fcntl(m_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
            reset();
            return std::nullopt;
        }
        void* memory = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (memory == MAP_FAILED) {
            reset();
            return std::nullopt;
        }
        m_memory = static_cast<uchar*>(memory);
        m_bytes = bytes;
        m_size = frame.size;
        frame.fd = m_fd;
        frame.rects = {whole};
    } else {
        frame.rects = changedRects(picture, m_memory, stride, painted.boundingRect() & whole);
        if (frame.rects.isEmpty())
            return std::nullopt;
    }
    for (const QRect& rect : std::as_const(frame.rects)) {
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            std::memcpy(m_memory + qsizetype(y) * stride + qsizetype(rect.x()) * 4,
                        picture.constScanLine(y) + qsizetype(rect.x()) * 4, size_t(rect.width()) * 4);
    }
    return frame;
}
