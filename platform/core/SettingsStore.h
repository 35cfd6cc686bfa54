#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tavi {

// The app's local settings: one file under the XDG config directory, keys exactly
// as the app names them ("tavi.mac.hotKey", ...). The file is text, so every typed
// read parses strictly: a value someone edited into nonsense reads as absent and the
// caller's default applies.
class SettingsStore {
public:
    // The settings file of this user: $XDG_CONFIG_HOME/TaviVoviz/settings.conf.
    static QString defaultPath();

    explicit SettingsStore(const QString &filePath = defaultPath());
    ~SettingsStore();

    bool contains(const QString &key) const;
    std::optional<bool> boolValue(const QString &key) const;
    std::optional<qint64> intValue(const QString &key) const;
    std::optional<double> doubleValue(const QString &key) const;
    std::optional<QString> stringValue(const QString &key) const;
    std::optional<QStringList> stringListValue(const QString &key) const;

    void setBool(const QString &key, bool value);
    void setInt(const QString &key, qint64 value);
    void setDouble(const QString &key, double value);
    void setString(const QString &key, const QString &value);
    void setStringList(const QString &key, const QStringList &value);
    void remove(const QString &key);

    // Writes pending changes to disk; returns false when the file cannot be written.
    bool sync();
    QString filePath() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace tavi
