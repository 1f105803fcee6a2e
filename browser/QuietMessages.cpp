#include "browser/QuietMessages.h"

#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace {

QtMessageHandler g_next = nullptr;

// Each is the start of a note that tells of a choice the program made itself: the page drawn in software
// under X with no OpenGL, Chromium's sandbox left off when the program runs as root. Started outside a
// login session (no XDG_RUNTIME_DIR), Qt names the folder it falls back to, which the program has no use for.
const char* const kNotes[] = {
    "No suitable graphics backend found",
    "Sandboxing disabled by user.",
    "QStandardPaths: XDG_RUNTIME_DIR not set",
};

void dropNotes(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtCriticalMsg && type != QtFatalMsg) {
        for (const char* note : kNotes) {
            if (message.startsWith(QLatin1String(note)))
                return;
        }
    }
    if (g_next != nullptr)
        g_next(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
}

} // namespace

void dropNotesUsersCannotActOn()
{
    g_next = qInstallMessageHandler(dropNotes);
}
