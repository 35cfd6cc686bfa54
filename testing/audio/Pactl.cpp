/*
 * Runs pactl, blocks up to QProcess's default 30 seconds for it to exit, and returns only its
 * standard output.
 */
#include "testing/audio/Pactl.h"

#include <QProcess>

using namespace Qt::StringLiterals;

namespace tavi::testing {

QByteArray pactl(const QStringList &arguments)
{
    QProcess process;
    process.start(u"pactl"_s, arguments);
    process.waitForFinished();
    return process.readAllStandardOutput();
}

} // namespace tavi::testing
