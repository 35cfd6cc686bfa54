/*
 * Shows one global shortcut and records a replacement. Change claims the coordinator, turns both
 * global hot keys off and installs an application-wide event filter. Key events then go to the
 * machine, and each outcome is applied: the choice is stored through the controller and recording
 * stops, or the row beeps and redraws. stopRecording undoes those steps and re-registers both hot
 * keys from the controller's current values. sync redraws every control from the controller, the
 * coordinator and the machine; it runs after each step and on controller or coordinator signals.
 */
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderRow.h"

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/dictation/ShortcutKeys.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/GlyphButton.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/recorder/KeyCap.h"
#include "Tavi_Ruved/screens/recorder/RecorderHotKeys.h"
#include "Tavi_Ruved/screens/recorder/RecordingPanel.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderCoordinator.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

// An empty beep is replaced by the application beep, so apply can always call m_beep. The
// coordinator is kept as a QPointer, which reads as no recording once it is destroyed.
ShortcutRecorderRow::ShortcutRecorderRow(Config config, AppController &controller,
                                         ShortcutRecorderCoordinator &coordinator, RecorderHotKeys &hotKeys,
                                         std::function<void()> beep, QWidget *parent)
    : QWidget(parent),
      m_config(std::move(config)),
      m_controller(controller),
      m_coordinator(&coordinator),
      m_hotKeys(hotKeys),
      m_beep(beep ? std::move(beep) : std::function<void()>(&QApplication::beep))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(10);

    auto *top = new QHBoxLayout;
    top->setSpacing(12);
    auto *label = new QHBoxLayout;
    label->setSpacing(6);
    auto *glyph = new IconTile(m_config.icon, 13, Icon::symbolPx(13), 0, 0);
    glyph->setTint(AppPalette::ink);
    label->addWidget(glyph);
    auto *title = new TextLabel(m_config.title, uiFont(13, QFont::Medium), AppPalette::ink);
    title->setWordWrap(false);
    label->addWidget(title);
    top->addLayout(label);
    // The spacer pushes the cap and buttons to the right, and its 44 height with a Minimum
    // vertical policy keeps the row at least that tall.
    top->addSpacerItem(new QSpacerItem(20, 44, QSizePolicy::Expanding, QSizePolicy::Minimum));

    m_keyCap = new KeyCap;
    m_keyCap->setObjectName(u"keyCap"_s);
    top->addWidget(m_keyCap);

    m_change = new QPushButton;
    m_change->setObjectName(u"changeButton"_s);
    m_change->setMinimumWidth(62);
    m_change->setFont(uiFont(13));
    connect(m_change, &QPushButton::clicked, this, &ShortcutRecorderRow::toggleRecording);
    top->addWidget(m_change);

    m_reset = new GlyphButton(u"arrow.counterclockwise"_s, 13, AppPalette::secondaryInk);
    m_reset->setObjectName(u"resetButton"_s);
    m_reset->setFixedSize(28, 28);
    // The tooltip names the default, which is fixed at construction.
    m_reset->setToolTip(tr("Reset to ") + ShortcutKeys::keyCapText(m_config.defaultHotKey));
    connect(m_reset, &QAbstractButton::clicked, this, &ShortcutRecorderRow::resetToDefault);
    top->addWidget(m_reset);
    column->addLayout(top);

    m_panel = new RecordingPanel;
    m_panel->setObjectName(u"recordingPanel"_s);
    connect(m_panel, &RecordingPanel::useClicked, this, &ShortcutRecorderRow::commitPending);
    column->addWidget(m_panel);

    // Both signals matter: the other shortcut decides whether reset is allowed here.
    connect(&m_controller, &AppController::hotKeyChanged, this, &ShortcutRecorderRow::sync);
    connect(&m_controller, &AppController::instructionHotKeyChanged, this, &ShortcutRecorderRow::sync);
    connect(&coordinator, &ShortcutRecorderCoordinator::activeRecorderChanged, this,
            &ShortcutRecorderRow::onActiveRecorderChanged);
    // The app's filter sees no keys while another app has the focus; recording would
    // leave both shortcuts off with nothing to finish it.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive && isRecording())
            stopRecording();
    });
    // Fills the cap, buttons and panel before the row is first shown.
    sync();
}

ShortcutRecorderRow::~ShortcutRecorderRow()
{
    // Puts the hot keys back if this row was still recording or listening when destroyed; an idle
    // row changes nothing.
    stopRecording();
}

bool ShortcutRecorderRow::isRecording() const
{
    // False once the coordinator is gone, even in the middle of a recording.
    return m_coordinator && m_coordinator->activeRecorder() == m_config.recorderID;
}

HotKeyChoice ShortcutRecorderRow::hotKey() const
{
    // The dictation row edits the dictation hot key and the other row the instruction one; each
    // conflicts with the other's.
    return m_config.recorderID == ShortcutRecorderID::dictation ? m_controller.hotKey()
                                                                : m_controller.instructionHotKey();
}

HotKeyChoice ShortcutRecorderRow::conflictingHotKey() const
{
    return m_config.recorderID == ShortcutRecorderID::dictation ? m_controller.instructionHotKey()
                                                                : m_controller.hotKey();
}

void ShortcutRecorderRow::setHotKey(HotKeyChoice choice)
{
    if (m_config.recorderID == ShortcutRecorderID::dictation)
        m_controller.setHotKey(choice);
    else
        m_controller.setInstructionHotKey(choice);
}

void ShortcutRecorderRow::toggleRecording()
{
    if (isRecording()) {
        stopRecording();
        return;
    }
    // Without a coordinator no recording can be claimed, so nothing is switched off.
    if (!m_coordinator)
        return;
    // Starts from a clean filter and machine; installMonitor then adds the filter exactly once.
    removeMonitor();
    m_machine.clear();
    // Claiming before unregistering lets a row that was recording drop its filter first, through
    // activeRecorderChanged.
    m_coordinator->setActiveRecorder(m_config.recorderID);
    m_hotKeys.unregisterBoth();
    installMonitor();
    sync();
}

void ShortcutRecorderRow::stopRecording()
{
    // Read before the filter and claim are dropped, because both checks are false afterwards.
    const bool wasActive = isRecording() || m_monitoring;
    removeMonitor();
    // Only the row holding the claim clears it, so a row that was overtaken leaves the other
    // recording on.
    if (isRecording())
        m_coordinator->setActiveRecorder(std::nullopt);
    m_machine.clear();
    // Registers only if this row turned the hot keys off or was still listening; a row overtaken
    // by the other leaves them off for it.
    if (wasActive)
        m_hotKeys.registerBoth(m_controller.hotKey(), m_controller.instructionHotKey());
    sync();
}

void ShortcutRecorderRow::resetToDefault()
{
    // No recording state changes here; the reset button is disabled while any row records.
    setHotKey(m_config.defaultHotKey);
}

void ShortcutRecorderRow::commitPending()
{
    // Nothing happens without a held chord; otherwise the chord goes through the same conflict
    // check as a release.
    if (const std::optional<HotKeyChoice> chord = m_machine.pendingChord())
        apply(m_machine.commit(*chord, conflictingHotKey()));
}

void ShortcutRecorderRow::apply(const ShortcutRecorderMachine::Outcome &outcome)
{
    // Beep first, then either store and stop, or only redraw with the machine's new text and
    // message.
    if (outcome.beep)
        m_beep();
    if (outcome.accepted) {
        // The choice is stored before stopRecording, so re-registering picks up the new value.
        setHotKey(*outcome.accepted);
        stopRecording();
        return;
    }
    sync();
}

void ShortcutRecorderRow::onActiveRecorderChanged()
{
    // Only a row still listening when the other row becomes active drops its filter and state.
    // Unlike stopRecording, it leaves the hot keys off.
    if (m_coordinator && m_coordinator->activeRecorder() != m_config.recorderID && m_monitoring) {
        // The other row took over and keeps the shortcuts off until it stops.
        removeMonitor();
        m_machine.clear();
    }
    sync();
}

void ShortcutRecorderRow::installMonitor()
{
    if (m_monitoring)
        return;
    // Installed on the application, so key events for every window reach this filter before their
    // targets.
    qApp->installEventFilter(this);
    m_monitoring = true;
}

void ShortcutRecorderRow::removeMonitor()
{
    if (!m_monitoring)
        return;
    qApp->removeEventFilter(this);
    m_monitoring = false;
}

bool ShortcutRecorderRow::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // Non-key events go to the base filter untouched.
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return QWidget::eventFilter(watched, event);
    auto *keyEvent = static_cast<QKeyEvent *>(event);
    const int key = keyEvent->key();
    const ShortcutKeys::Role role = ShortcutKeys::role(key);
    const quint32 held = ShortcutKeys::carbonModifiers(keyEvent->modifiers());

    // Lock, level and dead keys pass through without reaching the machine.
    if (role == ShortcutKeys::Role::ignored)
        return false;
    if (role == ShortcutKeys::Role::modifier) {
        // The override for a modifier is let through; its press and release carry the change.
        if (type == QEvent::ShortcutOverride)
            return false;
        // A modifier key's own event carries the state from before it; its own bit is
        // what changed.
        const quint32 bit = ShortcutKeys::modifierBit(key);
        // Shift held, command pressed: held is shift, so the mask is shift|command. On command's
        // release held still has command, and clearing its bit leaves shift.
        const quint32 mask = type == QEvent::KeyPress ? (held | bit) : (held & ~bit);
        apply(m_machine.modifiersChanged(mask, conflictingHotKey()));
        // Modifier events are never consumed, so other widgets still see them.
        return false;
    }
    if (type == QEvent::ShortcutOverride) {
        // Claim the key so no window shortcut fires and the press comes through.
        keyEvent->accept();
        return true;
    }
    // Releases of ordinary keys pass through; only the press decides.
    if (type == QEvent::KeyRelease)
        return false;
    // The press is consumed whatever the outcome, so the focused widget never acts on it.
    apply(m_machine.keyPressed(ShortcutKeys::macKeyCode(*keyEvent), held, conflictingHotKey()));
    return true;
}

void ShortcutRecorderRow::sync()
{
    const bool recording = isRecording();
    const QString pending = m_machine.pendingDisplay();
    m_keyCap->setHighlighted(recording);
    // While recording, an empty pending text shows the ellipsis; otherwise the cap shows the
    // stored shortcut.
    m_keyCap->setText(recording ? (pending.isEmpty() ? u"…"_s : pending) : ShortcutKeys::keyCapText(hotKey()));
    m_change->setText(recording ? tr("Cancel") : tr("Change"));
    // Resetting while the other row records would register its shortcut again under it.
    const bool anyRecording = m_coordinator && m_coordinator->activeRecorder().has_value();
    // Reset is also off when the shortcut already is the default, or when the default is the other
    // action's, which would make both the same.
    m_reset->setEnabled(hotKey() != m_config.defaultHotKey && m_config.defaultHotKey != conflictingHotKey() &&
                        !anyRecording);
    m_panel->setVisible(recording);
    // The open panel keeps clear of the line under the row.
    layout()->setContentsMargins(0, 12, 0, recording ? 12 : 0);
    // Pushed on every sync, so a cleared machine also clears the red message and hides the Use
    // button.
    m_panel->setMessage(m_machine.validationMessage());
    const std::optional<HotKeyChoice> chord = m_machine.pendingChord();
    m_panel->setChordText(chord ? std::optional(ShortcutKeys::keyCapText(*chord)) : std::nullopt);
}

} // namespace tavi::screens

#include "moc_ShortcutRecorderRow.cpp"
