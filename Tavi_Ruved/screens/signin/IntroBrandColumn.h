#pragma once

#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

class QLabel;

namespace tavi {
class SettingsStore;
}

namespace tavi::screens {

class FeatureRow;

// The sign-in screen's left column: what the app does, over the intro gradient, with the
// dictation shortcut as the settings file holds it.
class IntroBrandColumn : public SurfaceHost {
    Q_OBJECT
public:
    explicit IntroBrandColumn(const SettingsStore &settings, QWidget *parent = nullptr);

    // The stored dictation shortcut's spoken form; the default one when nothing readable
    // is stored.
    static QString storedShortcutText(const SettingsStore &settings);

    FeatureRow *hotKeyRow() const { return m_hotKeyRow; }

protected:
    void paintSurface(QPainter &painter) override;
    void showEvent(QShowEvent *event) override;

private:
    const SettingsStore &m_settings;
    FeatureRow *m_hotKeyRow;
};

} // namespace tavi::screens
