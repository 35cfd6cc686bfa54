/*
 * Keeps the dictation and instruction shortcuts in step across the local settings, the desktop's
 * hot-key registrations and the cloud document. A local edit goes through an assign method, which
 * stores the value and bumps the revision, and then schedules a delayed push that cancels any push
 * still waiting. A pull fetches the cloud pair and hands it to applyRemoteShortcuts. That method
 * holds back the per-assignment pushes and issues at most one write-back itself. Both coroutines
 * check a QPointer after each suspension, because the object may be gone when they resume.
 */
#include "Tavi_Ruved/dictation/ShortcutCloudSync.h"

#include "Tavi_Ruved/dictation/ControllerLog.h"
#include "Tavi_Ruved/dictation/DictationSettings.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/services/FirestoreShortcutSettings.h"
#include "platform/core/EventLog.h"
#include "platform/desktop/GlobalHotKey.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace tavi {

namespace {

desktop::HotKeyChord chordFor(HotKeyChoice choice)
{
    // The stored key code and modifier mask go unchanged into the chord that the desktop
    // registers.
    return desktop::HotKeyChord{choice.keyCode, choice.carbonModifiers};
}

// What the instruction shortcut becomes when it would clash with the dictation one.
HotKeyChoice instructionStandIn(HotKeyChoice dictation)
{
    // Example: a dictation shortcut of commandControlSpace gives commandOptionSpace, and any other
    // gives commandControlSpace, so the result always differs from the argument.
    return dictation == HotKeyChoice::commandControlSpace() ? HotKeyChoice::commandOptionSpace()
                                                            : HotKeyChoice::commandControlSpace();
}

} // namespace

// The clash is repaired before anything is registered. The repair goes through
// setInstructionHotKey, so it also registers the instruction chord, bumps the revision and
// schedules a push.
ShortcutCloudSync::ShortcutCloudSync(Dependencies dependencies, std::chrono::milliseconds pushDelay, QObject *parent)
    : QObject(parent),
      m_deps(dependencies),
      m_pushDelay(pushDelay)
{
    // Two equal shortcuts would leave one of them dead; the instruction one gives way.
    if (m_deps.settings.instructionHotKey() == m_deps.settings.hotKey())
        setInstructionHotKey(instructionStandIn(m_deps.settings.hotKey()));
}

ShortcutCloudSync::~ShortcutCloudSync()
{
    // Cancelling stops a push that is still sleeping in its delay from going on to write.
    m_push.cancel();
}

void ShortcutCloudSync::assignHotKey(HotKeyChoice hotKey)
{
    m_deps.settings.setHotKey(hotKey);
    // Every assignment bumps the revision, even one made while cloud values are applied, so an
    // older pull still in flight discards its result.
    ++m_revision;
    // While cloud values are applied, the push is left to applyRemoteShortcuts, which decides once
    // whether to write back.
    if (!m_isApplyingRemoteShortcuts)
        schedulePush();
}

void ShortcutCloudSync::assignInstructionHotKey(HotKeyChoice hotKey)
{
    m_deps.settings.setInstructionHotKey(hotKey);
    ++m_revision;
    if (!m_isApplyingRemoteShortcuts)
        schedulePush();
}

void ShortcutCloudSync::setHotKey(HotKeyChoice hotKey)
{
    assignHotKey(hotKey);
    // The chord is built from what the settings now hold, so the desktop registers the stored
    // value.
    m_deps.dictationShortcut.registerHotKey(chordFor(m_deps.settings.hotKey()));
}

void ShortcutCloudSync::setInstructionHotKey(HotKeyChoice hotKey)
{
    assignInstructionHotKey(hotKey);
    m_deps.instructionShortcut.registerHotKey(chordFor(m_deps.settings.instructionHotKey()));
}

void ShortcutCloudSync::registerShortcuts()
{
    m_deps.dictationShortcut.registerHotKey(chordFor(m_deps.settings.hotKey()));
    m_deps.instructionShortcut.registerHotKey(chordFor(m_deps.settings.instructionHotKey()));
}

void ShortcutCloudSync::schedulePush()
{
    // The earlier push's token is cancelled and replaced, so only the latest change outlives the
    // delay. With a 300 ms delay, edits 100 ms apart produce one write, of the last pair.
    m_push.cancel();
    m_push = CancellationToken();
    // The pair is copied as text now, so the push sends the values as they were at this change.
    launch(pushShortcuts(m_deps.settings.hotKey().storedValue(), m_deps.settings.instructionHotKey().storedValue(),
                         m_push),
           u"shortcut push"_s);
}

QCoro::Task<> ShortcutCloudSync::pushShortcuts(QString globalShortcut, QString instructionShortcut,
                                               CancellationToken token)
{
    QPointer<ShortcutCloudSync> self(this);
    // A false result from the wait ends the push without writing.
    if (!co_await sleepFor(m_pushDelay, token))
        co_return;
    // The object may have been destroyed, or a newer change scheduled, while this push slept.
    if (!self || token.isCancelled())
        co_return;
    const std::optional<QString> uid = m_deps.auth.currentUID();
    // Without a signed-in user, or with an empty uid, the change stays local only.
    if (!uid || uid->isEmpty())
        co_return;
    QString idToken;
    try {
        idToken = co_await m_deps.auth.validIDToken();
    } catch (const std::exception &) {
        // A failure to get a token drops the push silently, while a failed write below is logged.
        co_return;
    }
    if (!self || token.isCancelled())
        co_return;
    try {
        co_await m_deps.firestore.saveShortcutSettings(*uid, globalShortcut, instructionShortcut, idToken);
    } catch (const std::exception &error) {
        // Never retried: the next local change pushes the pair again.
        log::event(lcController(), u"shortcut_push_failed", {{u"error"_s, QString::fromUtf8(error.what())}});
    }
}

void ShortcutCloudSync::pull()
{
    launch(pullShortcuts(), u"shortcut pull"_s);
}

QCoro::Task<> ShortcutCloudSync::pullShortcuts()
{
    QPointer<ShortcutCloudSync> self(this);
    // The revision is read before the first suspension, so any local assignment made during the
    // token or fetch awaits is detected after the fetch.
    const qint64 revision = m_revision;
    const std::optional<QString> uid = m_deps.auth.currentUID();
    if (!uid || uid->isEmpty())
        co_return;
    QString idToken;
    try {
        idToken = co_await m_deps.auth.validIDToken();
    } catch (const std::exception &) {
        co_return;
    }
    // Only the object's survival is checked here, because a pull has no cancellation token.
    if (!self)
        co_return;
    FirestoreShortcutSettings::ShortcutSettings remote;
    try {
        remote = co_await m_deps.firestore.fetchShortcutSettings(*uid, idToken);
    } catch (const std::exception &error) {
        log::event(lcController(), u"shortcut_pull_failed", {{u"error"_s, QString::fromUtf8(error.what())}});
        co_return;
    }
    // A shortcut changed here while the read was out wins over what the cloud said.
    if (!self || m_revision != revision)
        co_return;
    applyRemoteShortcuts(remote.globalShortcut, remote.instructionShortcut);
}

void ShortcutCloudSync::applyRemoteShortcuts(std::optional<QString> globalShortcut,
                                             std::optional<QString> instructionShortcut)
{
    // A missing text and one that fromStoredValue rejects both become nullopt and are treated
    // alike.
    const std::optional<HotKeyChoice> global =
        globalShortcut ? HotKeyChoice::fromStoredValue(*globalShortcut) : std::nullopt;
    const std::optional<HotKeyChoice> instruction =
        instructionShortcut ? HotKeyChoice::fromStoredValue(*instructionShortcut) : std::nullopt;

    // The final pair is worked out before anything is registered, so the two shortcuts
    // are never registered as the same chord on the way there.
    const HotKeyChoice dictation = global.value_or(m_deps.settings.hotKey());
    std::optional<HotKeyChoice> newInstruction;
    // Example: a valid distinct cloud pair clears writeBack. A missing global or instruction, or
    // an instruction equal to dictation that was swapped, leaves it set, and the local pair is
    // pushed back.
    bool writeBack = true;
    if (instruction) {
        HotKeyChoice chosen = *instruction;
        bool replaced = false;
        if (chosen == dictation) {
            chosen = instructionStandIn(dictation);
            replaced = true;
        }
        newInstruction = chosen;
        writeBack = !global || replaced;
    } else if (m_deps.settings.instructionHotKey() == dictation) {
        // With no cloud instruction, a local instruction that now equals dictation is moved. It
        // goes to commandControlSpace when dictation is commandOptionSpace, and to
        // commandOptionSpace otherwise.
        newInstruction = dictation == HotKeyChoice::commandOptionSpace() ? HotKeyChoice::commandControlSpace()
                                                                         : HotKeyChoice::commandOptionSpace();
    }

    // The flag keeps each assign from scheduling its own push.
    m_isApplyingRemoteShortcuts = true;
    if (global)
        assignHotKey(*global);
    if (newInstruction)
        assignInstructionHotKey(*newInstruction);
    // Both values are stored before registering, so the chords are registered together, and only
    // when something changed.
    if (global || newInstruction)
        registerShortcuts();
    m_isApplyingRemoteShortcuts = false;
    // The flag is already cleared and schedulePush reads the settings, so the write carries the
    // final local pair.
    if (writeBack)
        schedulePush();
}

} // namespace tavi

#include "moc_ShortcutCloudSync.cpp"
