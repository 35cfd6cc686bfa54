#pragma once

#include <QString>

#include <QCoroTask>

#include <optional>

namespace tavi {

// The two shortcuts in the user's cloud settings document, as the texts the settings
// file holds ("49:768"). The texts are passed through unchanged; reading them is the
// caller's business. Errors are thrown as std::exception values (what() is shown text).
class FirestoreShortcutSettings {
public:
    struct ShortcutSettings {
        std::optional<QString> globalShortcut;
        std::optional<QString> instructionShortcut;

        bool operator==(const ShortcutSettings &) const = default;
    };

    FirestoreShortcutSettings() = default;
    Q_DISABLE_COPY_MOVE(FirestoreShortcutSettings)
    virtual ~FirestoreShortcutSettings() = default;

    // A user without a settings document yet, or one without the shortcuts, gets two
    // absent texts; any other failure throws.
    virtual QCoro::Task<ShortcutSettings> fetchShortcutSettings(QString uid, QString idToken) = 0;

    // Writes both texts and the time of the save, leaving the document's other fields alone.
    virtual QCoro::Task<> saveShortcutSettings(QString uid, QString globalShortcut, QString instructionShortcut,
                                               QString idToken) = 0;
};

} // namespace tavi
