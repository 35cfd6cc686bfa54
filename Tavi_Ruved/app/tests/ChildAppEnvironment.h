#pragma once

// The environment of an app run in a child process: runtime, settings and state folders
// inside `home`, and the X server it shows on.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tavi::testing {

// Empty when the folders could not be made.
inline std::optional<QProcessEnvironment> childAppEnvironment(const QTemporaryDir &home, const QByteArray &display)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &folder :
         {QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("XDG_STATE_HOME")}) {
        if (!QDir(home.path()).mkdir(folder))
            return std::nullopt;
        environment.insert(folder, home.filePath(folder));
    }
    // The runtime folder is the user's alone, as a session makes it.
    if (!QFile::setPermissions(home.filePath(QStringLiteral("XDG_RUNTIME_DIR")),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return std::nullopt;
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

} // namespace tavi::testing
