/*
 * Finds the library's resource bundle, first as a directory beside the executable and then among
 * the compiled-in Qt resources. Its fonts are loaded into the application font database once per
 * process.
 */
#include "RiziriRuriDe/RRDBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

#include <mutex>

std::optional<QString> RRDBundle::rrd_frameworkBundle()
{
    const QString name = bundleName + u'.' + bundleType;
    // Without an application object the executable's directory is unknown, so only the resource
    // path is tried.
    if (QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + u'/' + name;
        if (QFileInfo(beside).isDir())
            return beside;
    }
    const QString compiledIn = QStringLiteral(":/") + name;
    if (QFileInfo(compiledIn).isDir())
        return compiledIn;
    return std::nullopt;
}

QStringList RRDBundle::rrd_registerFonts()
{
    // call_once means the lookup and registration run only once, even if the first calls are
    // concurrent. Later calls return the same list, which is empty when no bundle was found.
    static std::once_flag once;
    static QStringList families;
    std::call_once(once, [] {
        const auto bundle = rrd_frameworkBundle();
        if (!bundle)
            return;
        for (const QString &font : fontNames) {
            const int id = QFontDatabase::addApplicationFont(*bundle + u'/' + font + QStringLiteral(".ttf"));
            if (id >= 0)
                families += QFontDatabase::applicationFontFamilies(id);
        }
    });
    return families;
}
