/*
 * Builds the settings page as one scrolling column: a store error banner followed by four cards
 * for audio, app behaviour, dictation controls and the account. It keeps their widgets in step
 * with the AppController and the auth session. Each user action writes to the controller and then
 * calls sync(), which reads every value back under signal blockers. The page therefore shows what
 * the controller holds, not what was clicked. Controller change signals also lead to sync(), and
 * session changes lead to syncAccount(). Showing the page reloads the microphones and the
 * launch-at-login status. Leaving the page, or destroying it, stops any shortcut recording. Log
 * Out is handed to the shared AccountLogOut, whose busy state greys the button.
 */
#include "Tavi_Ruved/screens/settings/AppSettingsWorkspace.h"

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/SettingsCard.h"
#include "Tavi_Ruved/screens/controls/SettingsRow.h"
#include "Tavi_Ruved/screens/SignOutNotice.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/page/Divider.h"
#include "Tavi_Ruved/screens/page/LayoutReset.h"
#include "Tavi_Ruved/screens/page/ScrollPage.h"
#include "Tavi_Ruved/screens/page/StoreErrorBanner.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderCoordinator.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderRow.h"
#include "Tavi_Ruved/screens/services/AccountActions.h"
#include "Tavi_Ruved/screens/services/ScreensStore.h"
#include "Tavi_Ruved/screens/settings/AccountLogOut.h"
#include "Tavi_Ruved/screens/settings/SettingLabel.h"
#include "platform/desktop/LaunchAtLogin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// The handlers connect to clicked. It fires only on user clicks, not on the setChecked calls in
// sync(), so reading values back never writes them again.
QCheckBox *toggle(const QString &name)
{
    auto *box = new QCheckBox;
    box->setObjectName(name);
    return box;
}

} // namespace

AppSettingsWorkspace::AppSettingsWorkspace(AppController &controller, engine::AuthManagerInterface &auth,
                                           SettingsServices services, QWidget *parent)
    : SectionScreen(parent),
      m_controller(controller),
      m_auth(auth),
      m_services(std::move(services)),
      m_coordinator(new ShortcutRecorderCoordinator(this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *page = new ScrollPage;
    outer->addWidget(page);
    QVBoxLayout *column = page->column();

    column->addWidget(new PageHeader(tr("Settings"), tr("Audio, dictation controls and your account.")));
    // The banner reads the same store the services hold, so store errors appear at the top of this
    // page.
    m_banner = new StoreErrorBanner(m_services.store);
    column->addWidget(m_banner);
    column->addWidget(buildAudioCard());
    column->addWidget(buildBehaviourCard());
    column->addWidget(buildDictationCard());
    column->addWidget(buildAccountCard());
    page->finish();

    connect(&m_controller, &AppController::preferredMicrophoneIDChanged, this, &AppSettingsWorkspace::sync);
    connect(&m_controller, &AppController::interactionSoundsEnabledChanged, this, &AppSettingsWorkspace::sync);
    connect(&m_controller, &AppController::muteWhenDictatingChanged, this, &AppSettingsWorkspace::sync);
    connect(&m_controller, &AppController::launchAtLoginChanged, this, &AppSettingsWorkspace::sync);
    connect(&m_controller, &AppController::toneChanged, this, &AppSettingsWorkspace::sync);
    connect(&m_controller, &AppController::instructionsUseClipboardChanged, this, &AppSettingsWorkspace::sync);
    connect(&m_auth, &engine::AuthManagerInterface::sessionChanged, this, &AppSettingsWorkspace::syncAccount);
    connect(&m_auth, &engine::AuthManagerInterface::signOutUnfinishedChanged, this, &AppSettingsWorkspace::syncAccount);
    // Both syncs run once after every card is built, because sync() touches the widgets of all the
    // cards. This way the page shows the current values before any change signal arrives.
    sync();
    syncAccount();
}

AppSettingsWorkspace::~AppSettingsWorkspace()
{
    // The same cleanup as leaving the page, so a screen destroyed mid-recording still stops both
    // recorders.
    aboutToLeave();
}

// Drops each device whose id ends in ".monitor" and keeps the rest in their order. For example,
// ids [mic1, out.monitor] leave [mic1].
QList<AudioInputDevice> AppSettingsWorkspace::microphoneChoices(const QList<AudioInputDevice> &devices)
{
    QList<AudioInputDevice> choices;
    for (const AudioInputDevice &device : devices) {
        if (!device.id.endsWith(u".monitor"_s))
            choices.append(device);
    }
    return choices;
}

QWidget *AppSettingsWorkspace::buildAudioCard()
{
    auto *card = new SettingsCard(tr("Audio"), u"mic"_s);
    card->setObjectName(u"audioCard"_s);
    QVBoxLayout *body = card->bodyLayout();
    body->setSpacing(0);

    m_microphone = new QComboBox;
    m_microphone->setObjectName(u"microphonePicker"_s);
    m_microphone->setFixedWidth(240);
    // activated fires only on a user choice, not on the setCurrentIndex in sync(). The item data
    // is the device id, which is empty for Auto-detect.
    connect(m_microphone, &QComboBox::activated, this, [this](int index) {
        m_controller.setPreferredMicrophoneID(m_microphone->itemData(index).toString());
        sync();
    });
    body->addWidget(new SettingsRow(
        new SettingLabel(tr("Microphone"), tr("Choose your preferred microphone for Tavi Voviz.")), m_microphone));
    body->addWidget(new Divider);

    m_sounds = toggle(u"soundsToggle"_s);
    connect(m_sounds, &QCheckBox::clicked, this, [this](bool on) {
        m_controller.setInteractionSoundsEnabled(on);
        sync();
    });
    body->addWidget(new SettingsRow(
        new SettingLabel(tr("Interaction sounds"), tr("Play sounds for key actions like start and stop.")), m_sounds));
    body->addWidget(new Divider);

    m_mute = toggle(u"muteToggle"_s);
    connect(m_mute, &QCheckBox::clicked, this, [this](bool on) {
        m_controller.setMuteWhenDictating(on);
        sync();
    });
    body->addWidget(new SettingsRow(
        new SettingLabel(tr("Mute when dictating"), tr("Automatically silence other active audio during dictation.")),
        m_mute));
    return card;
}

QWidget *AppSettingsWorkspace::buildBehaviourCard()
{
    auto *card = new SettingsCard(tr("App behavior"), u"macwindow"_s);
    m_launch = toggle(u"launchToggle"_s);
    connect(m_launch, &QCheckBox::clicked, this, [this](bool on) {
        m_controller.setLaunchAtLogin(on);
        // A refused change puts the old value back; show whatever the controller holds.
        sync();
    });
    card->bodyLayout()->addWidget(new SettingsRow(
        new SettingLabel(tr("Launch app at login"), tr("Open Tavi Voviz automatically when your computer starts.")),
        m_launch));
    return card;
}

QWidget *AppSettingsWorkspace::buildDictationCard()
{
    auto *card = new SettingsCard(tr("Dictation controls"), u"slider.horizontal.3"_s);
    QVBoxLayout *body = card->bodyLayout();
    body->setSpacing(0);

    auto *toneLabel = new QWidget;
    auto *toneRow = new QHBoxLayout(toneLabel);
    toneRow->setContentsMargins(0, 0, 0, 0);
    toneRow->setSpacing(6);
    auto *toneGlyph = new IconTile(u"textformat"_s, 13, Icon::symbolPx(13), 0, 0);
    toneGlyph->setTint(AppPalette::ink);
    toneRow->addWidget(toneGlyph);
    toneRow->addWidget(new TextLabel(tr("Writing tone"), uiFont(13, QFont::Medium), AppPalette::ink), 1);
    m_tone = new SegmentedControl({tr("Casual"), tr("Normal"), tr("Formal")});
    m_tone->setObjectName(u"tonePicker"_s);
    m_tone->setFixedWidth(260);
    // The segment labels must stay in the order allWritingTones() returns, because both this
    // handler and sync() map tones by index. An index outside that list changes nothing, but
    // sync() still puts the control back on the controller's tone.
    connect(m_tone, &SegmentedControl::activated, this, [this](int index) {
        const QList<WritingTone> tones = allWritingTones();
        if (index >= 0 && index < tones.size())
            m_controller.setTone(tones[index]);
        sync();
    });
    body->addWidget(new SettingsRow(toneLabel, m_tone));
    body->addWidget(new Divider);

    // Both recorder rows share m_coordinator, which this page owns, along with the hot-key and
    // beep services from SettingsServices.
    m_dictationRow = new ShortcutRecorderRow(
        {ShortcutRecorderID::dictation, tr("Dictation shortcut"), u"waveform"_s, HotKeyChoice::commandShiftSpace()},
        m_controller, *m_coordinator, m_services.hotKeys, m_services.beep);
    body->addWidget(m_dictationRow);
    body->addWidget(new Divider);
    m_instructionRow = new ShortcutRecorderRow({ShortcutRecorderID::instructions, tr("Speak Instructions shortcut"),
                                                u"wand.and.stars"_s, HotKeyChoice::commandOptionSpace()},
                                               m_controller, *m_coordinator, m_services.hotKeys, m_services.beep);
    body->addWidget(m_instructionRow);
    body->addWidget(new Divider);

    m_clipboard = toggle(u"clipboardToggle"_s);
    connect(m_clipboard, &QCheckBox::clicked, this, [this](bool on) {
        m_controller.setInstructionsUseClipboard(on);
        sync();
    });
    body->addWidget(new SettingsRow(
        new SettingLabel(tr("Use clipboard text with instructions"),
                         tr("Your spoken instruction will transform the clipboard text instead of composing from "
                            "scratch.")),
        m_clipboard));
    return card;
}

QWidget *AppSettingsWorkspace::buildAccountCard()
{
    auto *card = new SettingsCard(tr("Account"), u"person.crop.circle"_s);
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    // The label starts empty; syncAccount() fills it when the constructor ends and on each session
    // change.
    m_email = new TextLabel(QString(), uiFont(15, QFont::DemiBold), Semantic::label);
    m_email->setObjectName(u"accountEmail"_s);
    texts->addWidget(m_email);
    texts->addWidget(new TextLabel(tr("Notes and library sync with this Tavi Voviz account."), uiFont(13),
                                   Semantic::secondaryLabel));
    // An earlier log-out that could not be recorded may still sign someone back in at
    // the next launch: the user hears of it until it is settled.
    m_signOutNotice = new TextLabel(signOutUnfinishedText(), uiFont(13), Semantic::systemRed);
    m_signOutNotice->setObjectName(u"signOutNotice"_s);
    texts->addWidget(m_signOutNotice);
    row->addLayout(texts, 1);

    m_refresh = new QPushButton(tr("Refresh Sync"));
    m_refresh->setObjectName(u"refreshSyncButton"_s);
    connect(m_refresh, &QPushButton::clicked, this, &AppSettingsWorkspace::refreshSync);
    row->addWidget(m_refresh);

    m_logOut = new QPushButton(tr("Log Out"));
    m_logOut->setObjectName(u"logOutButton"_s);
    QPalette red = m_logOut->palette();
    red.setColor(QPalette::ButtonText, Semantic::systemRed);
    m_logOut->setPalette(red);
    connect(m_logOut, &QPushButton::clicked, this, &AppSettingsWorkspace::logOut);
    // Greyed while a log-out waits for the writes or asks, whichever page it was clicked
    // on: one click is one log-out.
    m_logOut->setEnabled(!m_services.logOut.isBusy());
    // The connection uses m_logOut as its context, so it goes away with the button. AccountLogOut
    // can outlive this page and keep emitting.
    connect(&m_services.logOut, &AccountLogOut::busyChanged, m_logOut,
            [this](bool busy) { m_logOut->setEnabled(!busy); });
    row->addWidget(m_logOut);
    // The desktop style's buttons sit tight around their text.
    for (QPushButton *button : {m_refresh, m_logOut})
        button->setMinimumWidth(button->sizeHint().width() + 16);
    card->bodyLayout()->addLayout(row);
    return card;
}

// Every show reloads, so a microphone plugged in while another section was open appears once this
// page is shown again.
void AppSettingsWorkspace::showEvent(QShowEvent *event)
{
    SectionScreen::showEvent(event);
    loadOnAppear();
}

void AppSettingsWorkspace::aboutToLeave()
{
    // Both shortcuts must come back on even when the page goes mid-recording.
    if (m_dictationRow)
        m_dictationRow->stopRecording();
    if (m_instructionRow)
        m_instructionRow->stopRecording();
}

void AppSettingsWorkspace::loadOnAppear()
{
    // When no microphones function is given, the list holds only Auto-detect.
    m_microphones = microphoneChoices(m_services.microphones ? m_services.microphones() : QList<AudioInputDevice>{});
    // Refilling the list drops the selection. The sync() below picks the stored device again.
    fillMicrophones();
    // The setter changes nothing on the desktop when the value matches its status.
    m_controller.setLaunchAtLogin(m_services.loginItem.isEnabled());
    sync();
}

void AppSettingsWorkspace::refreshSync()
{
    m_services.store.requestReload();
}

void AppSettingsWorkspace::logOut()
{
    // window() is the top-level window that carries the question. A click while a log-out is
    // already waiting or asking is ignored by start().
    m_services.logOut.start(window(), m_services.keptRecordings);
}

void AppSettingsWorkspace::fillMicrophones()
{
    // Blocked so that clearing and refilling the list emit no selection signals.
    const QSignalBlocker blocker(m_microphone);
    m_microphone->clear();
    // Auto-detect sits at index 0 with an empty id.
    m_microphone->addItem(tr("Auto-detect"), QString());
    for (const AudioInputDevice &device : std::as_const(m_microphones))
        m_microphone->addItem(device.name, device.id);
}

void AppSettingsWorkspace::sync()
{
    {
        const QSignalBlocker blocker(m_microphone);
        // A stored device that is not listed selects nothing and stays stored.
        m_microphone->setCurrentIndex(m_microphone->findData(m_controller.preferredMicrophoneID()));
    }
    // The blocker keeps the programmatic check from emitting toggled or stateChanged to anything
    // listening.
    const auto show = [](QCheckBox *box, bool on) {
        const QSignalBlocker blocker(box);
        box->setChecked(on);
    };
    show(m_sounds, m_controller.interactionSoundsEnabled());
    show(m_mute, m_controller.muteWhenDictating());
    show(m_launch, m_controller.launchAtLogin());
    show(m_clipboard, m_controller.instructionsUseClipboard());
    // The segment shown is the tone's position in allWritingTones(), the same order the activated
    // handler uses.
    m_tone->setCurrentIndex(int(allWritingTones().indexOf(m_controller.tone())));
}

void AppSettingsWorkspace::syncAccount()
{
    // A sign-in through a provider may carry no e-mail, or an empty one.
    const std::optional<QString> email = m_services.account.currentEmail();
    // Both no value and an empty string show "Signed in".
    m_email->setText(email && !email->isEmpty() ? *email : tr("Signed in"));
    // The notice stays visible until the auth manager reports the unfinished sign-out settled. Its
    // change signal reruns this method.
    m_signOutNotice->setVisible(m_auth.signOutUnfinished());
}

} // namespace tavi::screens

#include "moc_AppSettingsWorkspace.cpp"
