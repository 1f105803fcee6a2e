#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>

// A picture the page host shares with the window: a memfd the host draws into, mapped here read-only, and
// the window's own copy of it, into which only the changed rectangles of each frame are copied. Every size,
// seal and rectangle is checked before the memory is touched; what does not fit is refused with why, and
// nothing of it is kept.
class SharedFrame
{
public:
    SharedFrame() = default;
    SharedFrame(const SharedFrame&) = delete;
    SharedFrame& operator=(const SharedFrame&) = delete;
    ~SharedFrame();

    // A frame of size device pixels at ratio: with fd, in a new buffer, which is then this one's; without,
    // in the buffer passed last. largest: the most it may be, in device pixels. Returns why it is refused,
    // or empty, with the changed part in changed (device pixels).
    QString take(const QSize& size, qreal ratio, const QList<QRect>& rects, int fd, const QSize& largest,
                 QRegion* changed);
    // The window's copy, opaque, at the host's ratio; null before the first frame.
    const QImage& image() const { return m_image; }
    // The buffer is forgotten (the host that drew into it is gone); the copy stays until clear().
    void release();
    void clear();

private:
    const uchar* m_memory = nullptr;
    qint64 m_bytes = 0;
    QSize m_size;
    QImage m_image;
};
