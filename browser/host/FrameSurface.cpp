#include "browser/host/FrameSurface.h"

#include "browser/channel/HostSchema.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Where, within a row of pixels, two rows differ: first and last pixel, or nothing. A row is searched in blocks
// for its ends.
std::optional<std::pair<int, int>> differing(const quint32* now, const quint32* before, int from, int to)
{
    constexpr int kBlock = 16;
    int first = from;
    while (to - first > kBlock && std::memcmp(now + first, before + first, kBlock * 4) == 0)
        first += kBlock;
    while (first < to && now[first] == before[first])
        ++first;
    if (first == to)
        return std::nullopt;
    int last = to;
    while (last - first > kBlock && std::memcmp(now + last - kBlock, before + last - kBlock, kBlock * 4) == 0)
        last -= kBlock;
    --last;
    while (now[last] == before[last])
        --last;
    return std::make_pair(first, last);
}

// A key of this process's own for each pixel of a row: drawn at random, so that no picture is more likely than
// another to leave a change unseen.
const quint32* rowKey()
{
    static const std::vector<quint32> key = [] {
        std::vector<quint32> words(size_t(HostSchema::kLargestSide));
        QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
        return words;
    }();
    return key.data();
}

quint64 mix(quint64 hash, quint64 value)
{
    hash ^= value * 0xc2b2ae3d27d4eb4fULL;
    return ((hash << 31) | (hash >> 33)) * 0x9e3779b185ebca87ULL;
}

// A row's pixels as 64 bits, unlike those of any row that differs but by a chance too small to meet: each pixel,
// mixed with its key, goes into a sum and a sum of sums, in lanes that the compiler keeps in vector registers
// (Lanes wide), mixed into one number at the end. Comparing the new rows with these numbers reads only the rows
// just drawn, which are still in the cache, and not the last frame, which is not.
template <typename Lanes> quint64 hashRow(const quint32* pixels, int width)
{
    constexpr int kLanes = int(sizeof(Lanes) / 4);
    const quint32* key = rowKey();
    Lanes sum1{};
    Lanes sums1{};
    Lanes sum2{};
    Lanes sums2{};
    int x = 0;
    for (; x + 2 * kLanes <= width; x += 2 * kLanes) {
        Lanes pixels1;
        Lanes pixels2;
        Lanes key1;
        Lanes key2;
        std::memcpy(&pixels1, pixels + x, sizeof pixels1);
        std::memcpy(&pixels2, pixels + x + kLanes, sizeof pixels2);
        std::memcpy(&key1, key + x, sizeof key1);
        std::memcpy(&key2, key + x + kLanes, sizeof key2);
        sum1 += pixels1 ^ key1;
        sums1 += sum1;
        sum2 += pixels2 ^ key2;
        sums2 += sum2;
    }
    quint64 hash = quint64(width) * 0x9e3779b185ebca87ULL;
    for (; x < width; ++x)
        hash = mix(hash, pixels[x] ^ key[x]);
    for (int lane = 0; lane < kLanes; ++lane) {
        hash = mix(hash, quint64(sum1[lane]) << 32 | sums1[lane]);
        hash = mix(hash, quint64(sum2[lane]) << 32 | sums2[lane]);
    }
    hash ^= hash >> 33;
    hash *= 0x165667b19e3779f9ULL;
    return hash ^ (hash >> 29);
}

using FourLanes = quint32 __attribute__((vector_size(16)));
#if defined(__x86_64__) && defined(__GNUC__)
using EightLanes = quint32 __attribute__((vector_size(32)));
__attribute__((target("avx2"))) quint64 hashRowWide(const quint32* pixels, int width)
{
    return hashRow<EightLanes>(pixels, width);
}
#endif

// Twice as fast where the processor has the wider registers; one process always takes the same.
quint64 rowHash(const quint32* pixels, int width)
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide)
        return hashRowWide(pixels, width);
#endif
    return hashRow<FourLanes>(pixels, width);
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
    m_hashes.clear();
    m_fresh = false;
    m_runs.clear();
    m_run = QRect();
}

bool FrameSurface::begin(const QSize& size)
{
    m_runs.clear();
    m_run = QRect();
    // Larger than the window takes (a wide window at a large scale), and than the rows' key reaches.
    if (size.isEmpty() || size.width() > HostSchema::kLargestSide || size.height() > HostSchema::kLargestSide)
        return false;
    if (size == m_size) {
        m_fresh = false;
        return true;
    }
    reset();
    const qint64 bytes = qint64(size.width()) * 4 * size.height();
    m_fd = ::memfd_create("tolvane-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m_fd < 0 || ::ftruncate(m_fd, off_t(bytes)) != 0 ||
        ::fcntl(m_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        reset();
        return false;
    }
    void* memory = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (memory == MAP_FAILED) {
        reset();
        return false;
    }
    m_memory = static_cast<uchar*>(memory);
    m_bytes = bytes;
    m_size = size;
    m_hashes.assign(size_t(size.height()), 0);
    m_fresh = true;
    return true;
}

void FrameSurface::add(const QImage& rows, int top)
{
    if (m_memory == nullptr)
        return;
    const qsizetype stride = qsizetype(m_size.width()) * 4;
    const int width = std::min(rows.width(), m_size.width());
    const int bottom = std::min(top + rows.height(), m_size.height());
    for (int y = std::max(top, 0); y < bottom; ++y) {
        const auto* row = reinterpret_cast<const quint32*>(rows.constScanLine(y - top));
        auto* kept = reinterpret_cast<quint32*>(m_memory + qsizetype(y) * stride);
        const quint64 hash = rowHash(row, width);
        std::optional<std::pair<int, int>> changed;
        if (m_fresh)
            changed = std::make_pair(0, width - 1);
        else if (hash != m_hashes[size_t(y)])
            changed = differing(row, kept, 0, width);
        m_hashes[size_t(y)] = hash;
        if (!changed) {
            closeRun();
            continue;
        }
        // Copied now, while the row is still in the cache.
        std::memcpy(kept + changed->first, row + changed->first, size_t(changed->second - changed->first + 1) * 4);
        const QRect line(QPoint(changed->first, y), QPoint(changed->second, y));
        if (!m_run.isNull() && m_run.bottom() != y - 1)
            closeRun();
        m_run = m_run.isNull() ? line : m_run.united(line);
    }
}

void FrameSurface::closeRun()
{
    if (!m_run.isNull())
        m_runs.append(m_run);
    m_run = QRect();
}

std::optional<FrameSurface::Frame> FrameSurface::end()
{
    closeRun();
    if (m_memory == nullptr)
        return std::nullopt;
    Frame frame;
    frame.size = m_size;
    if (m_fresh) {
        m_fresh = false;
        m_runs.clear();
        frame.fd = m_fd;
        frame.rects = {QRect(QPoint(0, 0), m_size)};
        return frame;
    }
    if (m_runs.isEmpty())
        return std::nullopt;
    // Runs close together are one rectangle, the closer first, until they are few enough to send. What a
    // rectangle holds beyond its runs is unchanged, and so as it is in the buffer already.
    QList<QRect> runs = std::exchange(m_runs, {});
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
    frame.rects = runs;
    return frame;
}

std::optional<FrameSurface::Frame> FrameSurface::update(const QImage& picture, const QRegion& painted)
{
    if (!begin(picture.size()))
        return std::nullopt;
    const QRect rows = painted.boundingRect() & QRect(QPoint(0, 0), picture.size());
    if (!rows.isEmpty() || isNew())
        add(isNew() ? picture
                    : QImage(picture.constScanLine(rows.top()), picture.width(), rows.height(), picture.bytesPerLine(),
                             picture.format()),
            isNew() ? 0 : rows.top());
    return end();
}
