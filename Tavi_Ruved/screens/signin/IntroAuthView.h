#pragma once

#include "Tavi_Ruved/screens/controls/FormMessage.h"

#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class QAbstractButton;
class QLineEdit;
class QPushButton;

namespace tavi {
class SettingsStore;
}

namespace tavi::screens {

class AccountActions;
class BusySpinner;
class IntroBrandColumn;
class LabeledInput;
class MessageBanner;
class PrimaryButton;
class ProviderButton;
class SegmentedControl;
class TextLabel;

// The screen shown while nobody is signed in: what the app does on the left, and on the
// right signing in or creating an account with e-mail and password, a password reset, and
// the provider sign-ins. It never switches screens itself: a successful sign-in publishes
// the session, and the window replaces it. A request that returns after the screen is
// gone changes nothing.
class IntroAuthView : public QWidget {
    Q_OBJECT
public:
    enum class Mode { signIn, signUp };
    enum class Field { email, password, confirm };

    static constexpr int panelWidth = 432;
    static constexpr int panelPadding = 34;

    // Both must outlive the screen's requests.
    IntroAuthView(AccountActions &account, const SettingsStore &settings, QWidget *parent = nullptr);

    static QString normalizedEmail(const QString &email);

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    std::optional<FormMessage> message() const { return m_message; }
    bool isWorking() const { return m_working; }
    std::optional<Field> focusedField() const;
    bool canSubmit() const;

    void submit();
    void sendPasswordReset();
    void continueWithGoogle();
    void continueWithApple();

    IntroBrandColumn *brandColumn() const { return m_brand; }
    SegmentedControl *modePicker() const { return m_modePicker; }
    TextLabel *titleLabel() const { return m_title; }
    TextLabel *subtitleLabel() const { return m_subtitle; }
    ProviderButton *googleButton() const { return m_google; }
    ProviderButton *appleButton() const { return m_apple; }
    QLineEdit *emailField() const { return m_email; }
    QLineEdit *passwordField() const { return m_password; }
    QLineEdit *confirmField() const { return m_confirm; }
    LabeledInput *confirmInput() const { return m_confirmInput; }
    MessageBanner *messageBanner() const { return m_banner; }
    PrimaryButton *submitButton() const { return m_submit; }
    QAbstractButton *forgotButton() const { return m_forgot; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildPanel();
    void setMessage(std::optional<FormMessage> message);
    void setWorking(bool working);
    void sync();
    void runProviderSignIn(std::function<QCoro::Task<>(AccountActions &)> operation);
    QCoro::Task<> request(std::function<QCoro::Task<>(AccountActions &)> operation,
                          std::optional<FormMessage> onSuccess, bool providerSignIn);

    AccountActions &m_account;
    Mode m_mode = Mode::signIn;
    std::optional<FormMessage> m_message;
    bool m_working = false;

    IntroBrandColumn *m_brand;
    SegmentedControl *m_modePicker = nullptr;
    TextLabel *m_title = nullptr;
    TextLabel *m_subtitle = nullptr;
    ProviderButton *m_google = nullptr;
    ProviderButton *m_apple = nullptr;
    QLineEdit *m_email = nullptr;
    QLineEdit *m_password = nullptr;
    QLineEdit *m_confirm = nullptr;
    LabeledInput *m_confirmInput = nullptr;
    MessageBanner *m_banner = nullptr;
    PrimaryButton *m_submit = nullptr;
    BusySpinner *m_spinner = nullptr;
    QAbstractButton *m_forgot = nullptr;
};

} // namespace tavi::screens
