#pragma once

#include "Tavi_Ruved/services/AudioInputDevice.h"
#include "Tavi_Ruved/screens/SectionScreen.h"
#include "Tavi_Ruved/screens/settings/SettingsServices.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tavi {
class AppController;
namespace engine {
class AuthManagerInterface;
}
} // namespace tavi

namespace tavi::screens {

class AccountLogOut;
class MessageBanner;
class SegmentedControl;
class ShortcutRecorderCoordinator;
class ShortcutRecorderRow;

// The Settings page: microphone, sounds, muting, launch at login, writing tone, the two
// global shortcuts, clipboard use for instructions, and the account. Every control shows
// the controller's property and writes it back only when the user changes it; the page
// keeps no setting of its own.
class AppSettingsWorkspace : public SectionScreen {
    Q_OBJECT
public:
    AppSettingsWorkspace(AppController &controller, engine::AuthManagerInterface &auth, SettingsServices services,
                         QWidget *parent = nullptr);
    ~AppSettingsWorkspace() override;

    // Drops sound-server monitors: they echo an output and are no microphone.
    static QList<AudioInputDevice> microphoneChoices(const QList<AudioInputDevice> &devices);

    void aboutToLeave() override;

    void loadOnAppear();
    void refreshSync();
    void logOut();

    QComboBox *microphonePicker() const { return m_microphone; }
    QCheckBox *soundsToggle() const { return m_sounds; }
    QCheckBox *muteToggle() const { return m_mute; }
    QCheckBox *launchToggle() const { return m_launch; }
    QCheckBox *clipboardToggle() const { return m_clipboard; }
    SegmentedControl *tonePicker() const { return m_tone; }
    ShortcutRecorderRow *dictationRow() const { return m_dictationRow; }
    ShortcutRecorderRow *instructionRow() const { return m_instructionRow; }
    QLabel *accountLabel() const { return m_email; }
    QLabel *signOutNotice() const { return m_signOutNotice; }
    QPushButton *refreshButton() const { return m_refresh; }
    QPushButton *logOutButton() const { return m_logOut; }
    // The log-out this page's button starts; it outlives the page.
    AccountLogOut *accountLogOut() const { return &m_services.logOut; }
    MessageBanner *errorBanner() const { return m_banner; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildAudioCard();
    QWidget *buildBehaviourCard();
    QWidget *buildDictationCard();
    QWidget *buildAccountCard();
    void fillMicrophones();
    void sync();
    void syncAccount();

    AppController &m_controller;
    engine::AuthManagerInterface &m_auth;
    SettingsServices m_services;
    QList<AudioInputDevice> m_microphones;
    ShortcutRecorderCoordinator *m_coordinator;

    MessageBanner *m_banner = nullptr;
    QComboBox *m_microphone = nullptr;
    QCheckBox *m_sounds = nullptr;
    QCheckBox *m_mute = nullptr;
    QCheckBox *m_launch = nullptr;
    QCheckBox *m_clipboard = nullptr;
    SegmentedControl *m_tone = nullptr;
    ShortcutRecorderRow *m_dictationRow = nullptr;
    ShortcutRecorderRow *m_instructionRow = nullptr;
    QLabel *m_email = nullptr;
    QLabel *m_signOutNotice = nullptr;
    QPushButton *m_refresh = nullptr;
    QPushButton *m_logOut = nullptr;
};

} // namespace tavi::screens
