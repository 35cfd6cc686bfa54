/*
 * Keeps the cloud shortcut settings in memory. A fetch can park until fetchesReleased fires, then
 * returns the document as it stands at that point. A save records the call and replaces the
 * document, so later fetches see it.
 */
#include "Tavi_Ruved/services/fake/FakeFirestoreShortcutSettings.h"

#include "platform/core/Waker.h"

#include <QPointer>

#include <stdexcept>

namespace tavi {

QCoro::Task<FirestoreShortcutSettings::ShortcutSettings>
FakeFirestoreShortcutSettings::fetchShortcutSettings(QString uid, QString idToken)
{
    Q_UNUSED(uid)
    Q_UNUSED(idToken)
    ++m_fetchCount;
    if (m_holdFetches) {
        ++m_pendingFetchCount;
        // The QPointer notices whether the fake was destroyed while the fetch was suspended, since
        // `this` may dangle after resuming.
        const QPointer<FakeFirestoreShortcutSettings> self(this);
        Waker released;
        released.wakeOn(this, &FakeFirestoreShortcutSettings::fetchesReleased);
        // A single wake ends the wait even if holdFetches(true) is still set, so one
        // releaseFetches() answers every fetch parked at that moment.
        co_await released.next();
        // A test that ends with a fetch held destroys the fake, which wakes the fetch.
        if (!self)
            throw std::runtime_error("The settings document is gone.");
        // The pending count drops only for fetches that outlive the release.
        --m_pendingFetchCount;
    }
    if (m_failure)
        throw std::runtime_error(m_failure->toStdString());
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
    const ShortcutSettings document = m_document;
    co_return document;
}

QCoro::Task<> FakeFirestoreShortcutSettings::saveShortcutSettings(QString uid, QString globalShortcut,
                                                                  QString instructionShortcut, QString idToken)
{
    // A failed save changes neither the document nor saves().
    if (m_failure)
        throw std::runtime_error(m_failure->toStdString());
    m_saves.append(Save{uid, globalShortcut, instructionShortcut, idToken});
    m_document = ShortcutSettings{globalShortcut, instructionShortcut};
    co_return;
}

} // namespace tavi

#include "moc_FakeFirestoreShortcutSettings.cpp"
