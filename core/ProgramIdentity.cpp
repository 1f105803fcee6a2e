#include "core/ProgramIdentity.h"

#include <QCoreApplication>

void Identity::apply()
{
    QCoreApplication::setApplicationName(applicationTitle());
    QCoreApplication::setOrganizationName(companyName());
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION));
}
