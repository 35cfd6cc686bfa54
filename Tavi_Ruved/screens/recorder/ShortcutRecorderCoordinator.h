#pragma once

#include "Tavi_Ruved/screens/recorder/ShortcutRecorderID.h"

#include <QObject>

#include <optional>

namespace tavi::screens {

// The row that is recording, shared by the settings page's two rows so at most one
// listens at a time. Setting the value it holds sends nothing.
class ShortcutRecorderCoordinator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    std::optional<ShortcutRecorderID> activeRecorder() const { return m_active; }
    void setActiveRecorder(std::optional<ShortcutRecorderID> recorder);

Q_SIGNALS:
    void activeRecorderChanged();

private:
    std::optional<ShortcutRecorderID> m_active;
};

} // namespace tavi::screens
