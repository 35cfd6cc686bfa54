#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderID.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderMachine.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QPushButton;

namespace tavi {
class AppController;
}

namespace tavi::screens {

class KeyCap;
class RecorderHotKeys;
class RecordingPanel;
class ShortcutRecorderCoordinator;

// A settings row that shows one of the two global shortcuts and records a new one. While
// it records, both global shortcuts are off and every key pressed in the app comes here
// first; it stops, and puts both shortcuts back with the controller's values, on Cancel,
// on a stored shortcut, when the app loses the focus, and when it is thrown away.
class ShortcutRecorderRow : public QWidget {
    Q_OBJECT
public:
    struct Config {
        ShortcutRecorderID recorderID;
        QString title;
        QString icon;
        HotKeyChoice defaultHotKey;
    };

    // The controller, the coordinator and the hot keys must outlive the row, or at
    // least the recording: the coordinator is followed only while it exists.
    ShortcutRecorderRow(Config config, AppController &controller, ShortcutRecorderCoordinator &coordinator,
                        RecorderHotKeys &hotKeys, std::function<void()> beep, QWidget *parent = nullptr);
    ~ShortcutRecorderRow() override;

    ShortcutRecorderID recorderID() const { return m_config.recorderID; }
    bool isRecording() const;
    HotKeyChoice hotKey() const;
    HotKeyChoice conflictingHotKey() const;

    // "Change" and "Cancel".
    void toggleRecording();
    void stopRecording();
    void resetToDefault();

    const ShortcutRecorderMachine &machine() const { return m_machine; }
    KeyCap *keyCap() const { return m_keyCap; }
    QPushButton *changeButton() const { return m_change; }
    QAbstractButton *resetButton() const { return m_reset; }
    RecordingPanel *panel() const { return m_panel; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setHotKey(HotKeyChoice choice);
    void commitPending();
    void apply(const ShortcutRecorderMachine::Outcome &outcome);
    void onActiveRecorderChanged();
    void installMonitor();
    void removeMonitor();
    void sync();

    Config m_config;
    AppController &m_controller;
    QPointer<ShortcutRecorderCoordinator> m_coordinator;
    RecorderHotKeys &m_hotKeys;
    std::function<void()> m_beep;
    ShortcutRecorderMachine m_machine;
    bool m_monitoring = false;

    KeyCap *m_keyCap;
    QPushButton *m_change;
    QAbstractButton *m_reset;
    RecordingPanel *m_panel;
};

} // namespace tavi::screens
