#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <optional>

// One of the host's windows as the window sees it: its picture in a memfd shared with the window, sealed so
// that it can neither shrink nor grow under the window's mapping, into which only what changed since the
// last frame is copied.
class FrameSurface
{
public:
    FrameSurface() = default;
    FrameSurface(const FrameSurface&) = delete;
    FrameSurface& operator=(const FrameSurface&) = delete;
    ~FrameSurface();

    struct Frame
    {
        QSize size;         // device pixels
        QList<QRect> rects; // what changed
        int fd = -1;        // the new buffer, when there is one (the surface keeps it)
    };
    // The picture's changes since the last frame, copied into the shared buffer; nothing when nothing
    // changed. Only the parts in painted (device pixels) are compared; a new buffer takes all of it.
    std::optional<Frame> update(const QImage& picture, const QRegion& painted);
    // The next frame comes in a new buffer.
    void reset();

    // The rectangles where two pictures of the same size differ within area, at most the channel's number of
    // them (near ones merged). Public for the test.
    static QList<QRect> changedRects(const QImage& now, const uchar* before, qsizetype beforeStride, const QRect& area);

private:
    int m_fd = -1;
    uchar* m_memory = nullptr;
    qint64 m_bytes = 0;
    QSize m_size;
};
