#include "browser/engine/EngineFlags.h"

namespace {

// Idle, the engine's thread pool wakes its last worker every 30 s to see whether it may end it, and keeps it:
// with the page at rest for hours, those were half the program's wake-ups. This feature of Chromium's own
// makes it look every five minutes instead.
constexpr char kFewerWorkerWakeUps[] = "UseFiveMinutesThreadReclaimTime";

} // namespace

QByteArray withEngineFeatures(QByteArray flags)
{
    static const QByteArray enable = QByteArrayLiteral("--enable-features=");
    const QByteArray feature(kFewerWorkerWakeUps);
    if (flags.contains(feature))
        return flags;
    // Of several lists, the engine takes the last; the rest of the flags stays as written.
    qsizetype at = flags.size();
    while ((at = flags.lastIndexOf(enable, at - 1)) > 0 && flags.at(at - 1) != ' ')
        ;
    if (at < 0) {
        if (flags.trimmed().isEmpty())
            flags.clear();
        else
            flags += ' ';
        return flags.append(enable).append(feature);
    }
    const qsizetype listStart = at + enable.size();
    qsizetype listEnd = flags.indexOf(' ', listStart);
    if (listEnd < 0)
        listEnd = flags.size();
    if (listEnd > listStart)
        flags.insert(listEnd++, ',');
    return flags.insert(listEnd, feature);
}
