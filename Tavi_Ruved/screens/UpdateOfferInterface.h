#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace tavi::screens {

// The updater as the shell's update offer sees it. The updater implements it; main
// thread only.
class UpdateOfferInterface : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The version on offer; nothing while there is none.
    virtual std::optional<QString> availableVersion() const = 0;
    // Brings the app to the front and runs the interactive check and install.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void availableVersionChanged();
};

} // namespace tavi::screens
