/*
 * Simulates global shortcut grabs for tests. Each registration adds itself to the backend's claim
 * list, and the first claim on a chord and its last release are logged as grab and ungrab. press()
 * and setRefused() deliver signals synchronously to the claims alive at that moment. Registrations
 * hold the backend through a QPointer, so one that outlives the backend neither touches it nor
 * counts as active.
 */
#include "platform/desktop/fake/FakeGlobalHotKeyBackend.h"

#include <QPointer>

#include <algorithm>

namespace tavi::desktop {

using namespace Qt::StringLiterals;

namespace {
// Formats a chord as keyCode:modifiers; for example, key 49 with modifiers 768 gives "49:768".
QString chordText(HotKeyChord chord)
{
    return u"%1:%2"_s.arg(chord.keyCode).arg(chord.carbonModifiers);
}
} // namespace

class FakeHotKeyRegistration : public HotKeyRegistration {
public:
    FakeHotKeyRegistration(FakeGlobalHotKeyBackend *backend, HotKeyChord chord)
        : HotKeyRegistration(chord),
          m_backend(backend)
    {
        // Counted before this claim is appended, so zero means it is the chord's first claim and
        // the grab is logged only once.
        if (m_backend->claimCount(chord) == 0)
            m_backend->m_grabLog.append(u"grab "_s + chordText(chord));
        m_backend->m_claims.append(this);
    }

    ~FakeHotKeyRegistration() override
    {
        // The backend may already be destroyed; then there is no list to leave and no ungrab to
        // log.
        if (!m_backend)
            return;
        m_backend->m_claims.removeOne(this);
        if (m_backend->claimCount(chord()) == 0)
            m_backend->m_grabLog.append(u"ungrab "_s + chordText(chord()));
    }

    bool isActive() const override { return m_backend && !m_backend->isRefused(chord()); }

    void reportPress() { Q_EMIT pressed(); }
    void reportActive(bool active) { Q_EMIT activeChanged(active); }

private:
    QPointer<FakeGlobalHotKeyBackend> m_backend;
};

FakeGlobalHotKeyBackend::~FakeGlobalHotKeyBackend() = default;

std::unique_ptr<HotKeyRegistration> FakeGlobalHotKeyBackend::registerChord(HotKeyChord chord)
{
    ++m_registrationCount;
    return std::make_unique<FakeHotKeyRegistration>(this, chord);
}

int FakeGlobalHotKeyBackend::press(HotKeyChord chord)
{
    // A press handler may register or release claims; only those present at the press hear it.
    QList<QPointer<FakeHotKeyRegistration>> listeners;
    // The listeners are copied before any handler runs, and the QPointer lets a claim deleted by
    // an earlier handler be skipped.
    for (FakeHotKeyRegistration *claim : std::as_const(m_claims)) {
        if (claim->chord() == chord && claim->isActive())
            listeners.append(claim);
    }
    int reported = 0;
    for (const QPointer<FakeHotKeyRegistration> &claim : std::as_const(listeners)) {
        if (claim) {
            claim->reportPress();
            ++reported;
        }
    }
    return reported;
}

int FakeGlobalHotKeyBackend::claimCount(HotKeyChord chord) const
{
    return int(std::count_if(m_claims.cbegin(), m_claims.cend(),
                             [chord](const FakeHotKeyRegistration *claim) { return claim->chord() == chord; }));
}

void FakeGlobalHotKeyBackend::setRefused(HotKeyChord chord, bool refused)
{
    // Returning when nothing changes means claims hear activeChanged only on a real flip.
    if (isRefused(chord) == refused)
        return;
    if (refused)
        m_refused.insert(chord);
    else
        m_refused.remove(chord);
    QList<QPointer<FakeHotKeyRegistration>> affected;
    for (FakeHotKeyRegistration *claim : std::as_const(m_claims)) {
        if (claim->chord() == chord)
            affected.append(claim);
    }
    for (const QPointer<FakeHotKeyRegistration> &claim : std::as_const(affected)) {
        if (claim)
            claim->reportActive(!refused);
    }
}

} // namespace tavi::desktop

#include "moc_FakeGlobalHotKeyBackend.cpp"
