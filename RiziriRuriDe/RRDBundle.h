#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The sign-in library's own resources: the bundle that holds them, and the button's
// fonts registered with the application.
class RRDBundle {
public:
    static inline const QString bundleName = QStringLiteral("RiziriRuriDe_RiziriRuriDe");
    static inline const QString bundleType = QStringLiteral("bundle");
    static inline const QStringList fontNames{QStringLiteral("Roboto-Bold")};

    // The directory of the bundle beside the application, else the one compiled into
    // this library; nothing when neither is there.
    static std::optional<QString> rrd_frameworkBundle();
    // Once per process: every font of the list that the bundle holds and that loads is
    // registered with the application's font database; the others are skipped. Needs
    // the GUI application. Answers the families registered by the first call.
    static QStringList rrd_registerFonts();
};
