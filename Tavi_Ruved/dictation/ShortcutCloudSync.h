#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"
#include "platform/core/Tasks.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace tavi {

namespace engine {
class AuthManagerInterface;
} // namespace engine

class DictationSettings;
class FirestoreShortcutSettings;

namespace desktop {
class GlobalHotKey;
} // namespace desktop

// A burst of shortcut edits reaches the cloud as one write, this long after the last.
inline constexpr std::chrono::milliseconds kShortcutPushDelay{300};

// The two global shortcuts: stored in the dictation settings, registered with the
// desktop, and kept in step with the user's cloud settings document. A burst of local
// changes reaches the cloud as one write, the push delay after the last; each delivered
// session reads the cloud pair back. Main thread only.
class ShortcutCloudSync : public QObject {
    Q_OBJECT

public:
    // Each must outlive the sync.
    struct Dependencies {
        DictationSettings &settings;
        engine::AuthManagerInterface &auth;
        FirestoreShortcutSettings &firestore;
        desktop::GlobalHotKey &dictationShortcut;   // hot-key id 1
        desktop::GlobalHotKey &instructionShortcut; // hot-key id 2
    };

    ShortcutCloudSync(Dependencies dependencies, std::chrono::milliseconds pushDelay, QObject *parent = nullptr);
    ~ShortcutCloudSync() override;

    // Grows with every assignment of either shortcut; a cloud read started before a
    // local change sees a newer revision when it returns and drops its result.
    qint64 revision() const { return m_revision; }

    // The user's own choice: stored, registered, and pushed to the cloud.
    void setHotKey(HotKeyChoice hotKey);
    void setInstructionHotKey(HotKeyChoice hotKey);
    void registerShortcuts();

    // The two shortcut texts from the user's cloud document. Valid cloud values win;
    // the two shortcuts never end up equal; the local pair is written back whenever the
    // document lacked a valid value or one had to be changed.
    void applyRemoteShortcuts(std::optional<QString> globalShortcut, std::optional<QString> instructionShortcut);
    // Fire and forget: reads the signed-in user's cloud pair and applies it.
    void pull();

private:
    void assignHotKey(HotKeyChoice hotKey);
    void assignInstructionHotKey(HotKeyChoice hotKey);
    void schedulePush();
    QCoro::Task<> pushShortcuts(QString globalShortcut, QString instructionShortcut, CancellationToken token);
    QCoro::Task<> pullShortcuts();

    Dependencies m_deps;
    std::chrono::milliseconds m_pushDelay;
    CancellationToken m_push;
    qint64 m_revision = 0;
    bool m_isApplyingRemoteShortcuts = false;
};

} // namespace tavi
