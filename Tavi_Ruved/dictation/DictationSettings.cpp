/*
 * Holds the seven dictation settings in fields loaded from a SettingsStore once, at construction,
 * and written back one at a time. Each setter goes through store, which compares the old value,
 * assigns the new one, picks the writeSetting overload for the field's type and syncs the store at
 * once. The setter emits its signal only when store reports a change. A failed sync is logged, and
 * the new value still stands in memory and in the signal.
 */
#include "Tavi_Ruved/dictation/DictationSettings.h"

#include "Tavi_Ruved/dictation/ControllerLog.h"
#include "platform/core/EventLog.h"
#include "platform/core/SettingsStore.h"

#include <optional>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

// Each field lives under one of these keys. Renaming a key leaves the value written under the old
// key unread, so that setting falls back to its default.
const QString toneKey = u"tavi.mac.tone"_s;
const QString hotKeyKey = u"tavi.mac.hotKey"_s;
const QString instructionHotKeyKey = u"tavi.mac.instructionHotKey"_s;
const QString instructionsUseClipboardKey = u"tavi.mac.instructionsUseClipboard"_s;
const QString preferredMicrophoneIDKey = u"tavi.mac.preferredMicrophoneID"_s;
const QString interactionSoundsEnabledKey = u"tavi.mac.interactionSoundsEnabled"_s;
const QString muteWhenDictatingKey = u"tavi.mac.muteWhenDictating"_s;

// One overload per field type lets store stay generic: the template call resolves to the overload
// for T, so a tone is stored as its raw text and a hot key as its key:mask text.
void writeSetting(SettingsStore &settings, const QString &key, bool value)
{
    settings.setBool(key, value);
}

void writeSetting(SettingsStore &settings, const QString &key, const QString &value)
{
    settings.setString(key, value);
}

void writeSetting(SettingsStore &settings, const QString &key, WritingTone tone)
{
    settings.setString(key, rawValue(tone));
}

void writeSetting(SettingsStore &settings, const QString &key, const HotKeyChoice &hotKey)
{
    settings.setString(key, hotKey.storedValue());
}

} // namespace

DictationSettings::DictationSettings(SettingsStore &settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    read();
}

void DictationSettings::read()
{
    const SettingsStore &settings = m_settings;
    // A missing tone key is passed on as an empty string, and whatever writingToneFromRawValue
    // cannot read becomes normal.
    m_tone = writingToneFromRawValue(settings.stringValue(toneKey).value_or(QString())).value_or(WritingTone::normal);
    // A missing key and a present but unreadable one both give the fallback. For example, the text
    // "49" has no ':', so fromStoredValue yields nothing and the default chord is used.
    const auto shortcut = [&settings](const QString &key, HotKeyChoice fallback) {
        const std::optional<QString> text = settings.stringValue(key);
        return text ? HotKeyChoice::fromStoredValue(*text).value_or(fallback) : fallback;
    };
    m_hotKey = shortcut(hotKeyKey, HotKeyChoice::commandShiftSpace());
    m_instructionHotKey = shortcut(instructionHotKeyKey, HotKeyChoice::commandOptionSpace());
    // A boolean the store returns nothing for is off. An empty microphone ID stands for the
    // system's default input.
    m_instructionsUseClipboard = settings.boolValue(instructionsUseClipboardKey).value_or(false);
    m_preferredMicrophoneID = settings.stringValue(preferredMicrophoneIDKey).value_or(QString());
    m_interactionSoundsEnabled = settings.boolValue(interactionSoundsEnabledKey).value_or(false);
    m_muteWhenDictating = settings.boolValue(muteWhenDictatingKey).value_or(false);
}

void DictationSettings::persist()
{
    // Written through at once: a setting the user just changed must survive a crash.
    if (!m_settings.sync())
        log::event(lcController(), u"settings_not_saved", {{u"file"_s, m_settings.filePath()}});
}

template<typename T>
bool DictationSettings::store(T &field, const T &value, const QString &key)
{
    // Compared before the assignment, since afterwards field and value are always equal.
    const bool changed = field != value;
    field = value;
    writeSetting(m_settings, key, value);
    // Each call syncs the whole store, so setting several values in a row costs one sync each.
    persist();
    return changed;
}

// Every setter follows this pattern, so setting the current tone again writes and syncs but emits
// nothing.
void DictationSettings::setTone(WritingTone tone)
{
    if (store(m_tone, tone, toneKey))
        Q_EMIT toneChanged(tone);
}

void DictationSettings::setHotKey(HotKeyChoice hotKey)
{
    if (store(m_hotKey, hotKey, hotKeyKey))
        Q_EMIT hotKeyChanged(hotKey);
}

void DictationSettings::setInstructionHotKey(HotKeyChoice hotKey)
{
    if (store(m_instructionHotKey, hotKey, instructionHotKeyKey))
        Q_EMIT instructionHotKeyChanged(hotKey);
}

void DictationSettings::setInstructionsUseClipboard(bool enabled)
{
    if (store(m_instructionsUseClipboard, enabled, instructionsUseClipboardKey))
        Q_EMIT instructionsUseClipboardChanged(enabled);
}

void DictationSettings::setPreferredMicrophoneID(const QString &deviceId)
{
    if (store(m_preferredMicrophoneID, deviceId, preferredMicrophoneIDKey))
        Q_EMIT preferredMicrophoneIDChanged(deviceId);
}

void DictationSettings::setInteractionSoundsEnabled(bool enabled)
{
    if (store(m_interactionSoundsEnabled, enabled, interactionSoundsEnabledKey))
        Q_EMIT interactionSoundsEnabledChanged(enabled);
}

void DictationSettings::setMuteWhenDictating(bool enabled)
{
    if (store(m_muteWhenDictating, enabled, muteWhenDictatingKey))
        Q_EMIT muteWhenDictatingChanged(enabled);
}

} // namespace tavi

#include "moc_DictationSettings.cpp"
