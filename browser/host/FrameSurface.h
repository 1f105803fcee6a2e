#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <optional>
#include <vector>

// One of the host's windows as the window sees it: its picture in a memfd shared with the window, sealed so
// that it can neither shrink nor grow under the window's mapping, into which only what changed since the
// last frame is copied. A frame may come in bands of rows, each compared and copied while it is still in
// the processor's cache: a whole picture of a large window is not.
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

    // A frame of size device pixels begins; in a new buffer when the size changed, which then takes all of
    // it. False when no buffer can be made.
    bool begin(const QSize& size);
    // The frame under way is the first in its buffer: all of it is to be added.
    bool isNew() const { return m_fresh; }
    // Rows of the frame as now drawn, the first of them at top (device pixels), as wide as the frame.
    void add(const QImage& rows, int top);
    // The frame's changes since the last one, in the shared buffer now; nothing when nothing changed.
    std::optional<Frame> end();

    // The picture's changes since the last frame, in one band; only the rows painted are compared.
    std::optional<Frame> update(const QImage& picture, const QRegion& painted);
    // The next frame comes in a new buffer.
    void reset();

private:
    void closeRun();

    int m_fd = -1;
    uchar* m_memory = nullptr;
    qint64 m_bytes = 0;
    QSize m_size;
    std::vector<quint64> m_hashes; // of each row in the buffer
    bool m_fresh = false;          // the frame under way is the first in its buffer
    QList<QRect> m_runs;           // runs of changed rows, each as wide as its rows' changes
    QRect m_run;                   // the run under way
};
