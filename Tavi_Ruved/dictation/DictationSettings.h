#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"
#include "Tavi_Ruved/dictation/WritingTone.h"

#include <QObject>
#include <QString>

namespace tavi {

class SettingsStore;

// The seven dictation settings the user chooses, read once from the settings file and
// written through to it the moment one is set. A stored value that cannot be read is
// its default, and the file keeps what the user left in it until that setting is set.
// Main thread only.
//
// Each setter stores the value even when it did not change; its signal fires only on a
// real change.
class DictationSettings : public QObject {
    Q_OBJECT

public:
    explicit DictationSettings(SettingsStore &settings, QObject *parent = nullptr);

    WritingTone tone() const { return m_tone; }
    HotKeyChoice hotKey() const { return m_hotKey; }
    HotKeyChoice instructionHotKey() const { return m_instructionHotKey; }
    bool instructionsUseClipboard() const { return m_instructionsUseClipboard; }
    // Empty: the system's default input.
    QString preferredMicrophoneID() const { return m_preferredMicrophoneID; }
    bool interactionSoundsEnabled() const { return m_interactionSoundsEnabled; }
    bool muteWhenDictating() const { return m_muteWhenDictating; }

    void setTone(WritingTone tone);
    void setHotKey(HotKeyChoice hotKey);
    void setInstructionHotKey(HotKeyChoice hotKey);
    void setInstructionsUseClipboard(bool enabled);
    void setPreferredMicrophoneID(const QString &deviceId);
    void setInteractionSoundsEnabled(bool enabled);
    void setMuteWhenDictating(bool enabled);

Q_SIGNALS:
    void toneChanged(tavi::WritingTone tone);
    void hotKeyChanged(const tavi::HotKeyChoice &hotKey);
    void instructionHotKeyChanged(const tavi::HotKeyChoice &hotKey);
    void instructionsUseClipboardChanged(bool enabled);
    void preferredMicrophoneIDChanged(const QString &deviceId);
    void interactionSoundsEnabledChanged(bool enabled);
    void muteWhenDictatingChanged(bool enabled);

private:
    void read();
    void persist();
    // Writes through even when unchanged; the caller announces a change.
    template<typename T>
    bool store(T &field, const T &value, const QString &key);

    SettingsStore &m_settings;
    WritingTone m_tone = WritingTone::normal;
    HotKeyChoice m_hotKey;
    HotKeyChoice m_instructionHotKey;
    bool m_instructionsUseClipboard = false;
    QString m_preferredMicrophoneID;
    bool m_interactionSoundsEnabled = false;
    bool m_muteWhenDictating = false;
};

} // namespace tavi
