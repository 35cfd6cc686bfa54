/*
 * Turns launch at login on or off by writing or removing an XDG autostart desktop entry named
 * after the app id. isEnabled reads only the [Desktop Entry] group and treats a missing file,
 * Hidden=true or X-GNOME-Autostart-enabled=false as off. setEnabled does nothing when the state
 * already matches and removes the file to disable. To enable, it writes a fresh entry through
 * QSaveFile, with the executable quoted by execArgument.
 */
#include "platform/desktop/xdg/XdgLaunchAtLogin.h"

#include "platform/core/AppConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace tavi::desktop {

using namespace Qt::StringLiterals;

namespace {

// One argument of an Exec line, quoted as the desktop entry format wants it, then
// escaped for the string value the line itself is.
QString execArgument(const QString &argument)
{
    // Any of these characters in the argument makes it need double quotes.
    static const QString reserved = u" \t\n\"'\\><~|&;$*?#()`="_s;
    QString value = argument;
    // Doubled first, because a bare % on an Exec line starts a field code.
    value.replace(u'%', u"%%"_s);
    const bool needsQuotes = std::any_of(value.cbegin(), value.cend(), [](QChar c) { return reserved.contains(c); });
    if (needsQuotes) {
        QString quoted;
        for (QChar c : std::as_const(value)) {
            // Inside double quotes only these four characters take a backslash.
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                quoted.append(u'\\');
            quoted.append(c);
        }
        value = u'"' + quoted + u'"';
    }
    // Every backslash is doubled again for the string value: the argument a"b becomes "a\"b" after
    // quoting and then "a\\"b" here.
    value.replace(u'\\', u"\\\\"_s);
    return value;
}

// A desktop entry is read line by line and its quoting has no form for these, so a
// path holding one could end the Exec line and start keys of its own.
bool hasControlCharacter(const QString &text)
{
    // Checks for C0 controls below 0x20 and DEL.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

bool isFalse(const QString &value)
{
    // Compared after trimming and without regard to case, so " FALSE" also counts.
    return value.trimmed().compare(u"false", Qt::CaseInsensitive) == 0;
}

bool isTrue(const QString &value)
{
    return value.trimmed().compare(u"true", Qt::CaseInsensitive) == 0;
}

} // namespace

QString XdgLaunchAtLogin::defaultAutostartDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u"/autostart"_s;
}

XdgLaunchAtLogin::XdgLaunchAtLogin(QString autostartDirectory, QString appId, QString executable)
    : m_directory(std::move(autostartDirectory)),
      m_appId(appId.isEmpty() ? config::appId() : std::move(appId)),
      m_executable(executable.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(executable))
{
}

QString XdgLaunchAtLogin::entryPath() const
{
    return m_directory + u'/' + m_appId + u".desktop"_s;
}

bool XdgLaunchAtLogin::isEnabled() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        // Lines are trimmed, and each group header switches inMainGroup, so keys in other groups,
        // such as actions, are ignored.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == u"[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1);
        // The first disabling key found ends the scan; keys that come later cannot turn the entry
        // back on.
        if ((key == u"Hidden" && isTrue(value)) || (key == u"X-GNOME-Autostart-enabled" && isFalse(value)))
            return false;
    }
    // A readable file with no disabling key counts as enabled, even if it is empty.
    return true;
}

std::optional<LaunchAtLogin::Error> XdgLaunchAtLogin::setEnabled(bool enabled)
{
    // Disabling an entry already switched off by Hidden=true returns here, so that file is left in
    // place.
    if (enabled == isEnabled())
        return std::nullopt;
    if (!enabled) {
        QFile file(entryPath());
        if (!file.remove())
            return Error{u"Couldn't turn off launch at login: %1 could not be removed (%2)."_s.arg(
                QDir::toNativeSeparators(entryPath()), file.errorString())};
        return std::nullopt;
    }

    // Checked before anything is written, so a rejected path leaves the directory untouched.
    if (hasControlCharacter(m_executable))
        return Error{u"Couldn't turn on launch at login: the program's path holds a line break or another "
                     u"control character."_s};
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(m_directory))
        return Error{u"Couldn't turn on launch at login: the folder %1 could not be created."_s.arg(
            QDir::toNativeSeparators(m_directory))};
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return Error{u"Couldn't turn on launch at login: %1 could not be written (%2)."_s.arg(
            QDir::toNativeSeparators(entryPath()), file.errorString())};
    const QString entry = u"[Desktop Entry]\n"
                          u"Type=Application\n"
                          u"Name=Tavi Voviz\n"
                          u"Exec=%1\n"
                          u"Terminal=false\n"
                          u"X-GNOME-Autostart-enabled=true\n"_s.arg(execArgument(m_executable));
    file.write(entry.toUtf8());
    // commit fails if any earlier write failed, so write's own result needs no separate check, and
    // the old entry stays until commit replaces it.
    if (!file.commit())
        return Error{u"Couldn't turn on launch at login: %1 could not be written (%2)."_s.arg(
            QDir::toNativeSeparators(entryPath()), file.errorString())};
    return std::nullopt;
}

} // namespace tavi::desktop
