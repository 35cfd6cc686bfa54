#pragma once

#include <QCoreApplication>
#include <QString>

namespace tavi::screens {

// What the main window says while a log-out could neither be recorded in the settings
// nor delete everything it stored: the next launch might sign that account back in.
inline QString signOutUnfinishedText()
{
    return QCoreApplication::translate(
        "SignOutNotice", "Tavi Voviz couldn't finish logging out: its settings can't be saved. It will keep trying.");
}

} // namespace tavi::screens
