/*
 * A sign-in screen: a brand column beside a fixed-width panel that switches between signing in and
 * creating an account. Edits, mode changes, messages and the busy state all funnel into sync,
 * which sets every title, placeholder, visibility and enabled state from m_mode, m_message and
 * m_working; changing those three and calling sync is how the screen changes. Submitting,
 * resetting a password and the provider buttons each clear the message, set working, and launch a
 * coroutine built by request. That coroutine calls AccountActions and, if the view still exists,
 * shows the outcome and clears working.
 */
#include "Tavi_Ruved/screens/signin/IntroAuthView.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/LabeledInput.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/services/AccountActions.h"
#include "Tavi_Ruved/screens/services/ProviderSignInError.h"
#include "Tavi_Ruved/screens/signin/BusySpinner.h"
#include "Tavi_Ruved/screens/signin/IntroBrandColumn.h"
#include "Tavi_Ruved/screens/signin/ProviderButton.h"
#include "Tavi_Ruved/screens/signin/SignInPanel.h"
#include "platform/core/Tasks.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Counted in graphemes by perceivedLength; submit's message repeats the same number.
constexpr int minimumPasswordLength = 6;

// Characters as the user sees them, so an accented letter or an emoji counts once.
int perceivedLength(const QString &text)
{
    // "é" typed as e plus a combining accent is two QChars but one grapheme, and an emoji made of
    // a surrogate pair also counts once.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // The finder starts at 0, so each boundary after it ends one grapheme; an empty string gives
    // 0.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

bool looksLikeEmail(const QString &email)
{
    // A loose check: "a@b." passes, and the two characters may come in either order.
    return email.contains(u'@') && email.contains(u'.');
}

QLineEdit *field(const QString &name, const QString &placeholder, bool secret)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setFont(uiFont(14));
    if (secret) {
        edit->setEchoMode(QLineEdit::Password);
        // Hides the typed text and keeps it out of predictive input.
        edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
    } else {
        edit->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    }
    return edit;
}

// The thin line either side of "or continue with email".
QWidget *separatorLine()
{
    auto *line = new QWidget;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    // Black at 12% opacity, so the line takes the tone of whatever lies behind it.
    palette.setColor(QPalette::Window, QColor::fromRgbF(0, 0, 0, 0.12f));
    line->setPalette(palette);
    return line;
}

} // namespace

IntroAuthView::IntroAuthView(AccountActions &account, const SettingsStore &settings, QWidget *parent)
    : QWidget(parent),
      m_account(account),
      m_brand(new IntroBrandColumn(settings))
{
    // Holding the focus itself keeps the window from giving it to the first field.
    setFocusPolicy(Qt::ClickFocus);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_brand, 1);
    row->addWidget(buildPanel());
    // sync reads every widget buildPanel made, so it must come after the panel is built.
    sync();
}

QWidget *IntroAuthView::buildPanel()
{
    auto *panel = new SignInPanel;
    panel->setObjectName(u"signInPanel"_s);
    panel->setFixedWidth(panelWidth);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    column->setSpacing(22);
    column->addStretch(1);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(7);
    m_title = new TextLabel(QString(), uiFont(27, QFont::Bold, true, -0.4), AppPalette::ink);
    m_subtitle = new TextLabel(QString(), uiFont(calloutPx), AppPalette::mutedInk);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    column->addLayout(titles);

    m_modePicker = new SegmentedControl({tr("Sign In"), tr("Create Account")});
    m_modePicker->setObjectName(u"modePicker"_s);
    connect(m_modePicker, &SegmentedControl::activated, this,
            [this](int index) { setMode(index == 0 ? Mode::signIn : Mode::signUp); });
    column->addWidget(m_modePicker);

    auto *providers = new QVBoxLayout;
    providers->setSpacing(10);
    m_google = new ProviderButton(tr("Continue with Google"), {Qt::white, QColor::fromRgbF(0, 0, 0, 0.82f),
                                                               AppPalette::hairline, u"google.logo"_s, 18});
    m_google->setObjectName(u"googleButton"_s);
    connect(m_google, &QAbstractButton::clicked, this, &IntroAuthView::continueWithGoogle);
    m_apple = new ProviderButton(tr("Continue with Apple"),
                                 {Qt::black, Qt::white, Qt::transparent, u"apple.logo"_s, Icon::symbolPx(16)});
    m_apple->setObjectName(u"appleButton"_s);
    connect(m_apple, &QAbstractButton::clicked, this, &IntroAuthView::continueWithApple);
    providers->addWidget(m_google);
    providers->addWidget(m_apple);
    column->addLayout(providers);

    auto *separator = new QHBoxLayout;
    separator->setSpacing(12);
    separator->addWidget(separatorLine(), 1, Qt::AlignVCenter);
    auto *orEmail = new TextLabel(tr("or continue with email"), uiFont(captionPx), AppPalette::mutedInk);
    orEmail->setWordWrap(false);
    separator->addWidget(orEmail, 0, Qt::AlignVCenter);
    separator->addWidget(separatorLine(), 1, Qt::AlignVCenter);
    column->addLayout(separator);

    auto *inputs = new QVBoxLayout;
    inputs->setSpacing(12);
    m_email = field(u"emailField"_s, u"you@example.com"_s, false);
    m_password = field(u"passwordField"_s, QString(), true);
    m_confirm = field(u"confirmField"_s, tr("Re-enter password"), true);
    inputs->addWidget(new LabeledInput(tr("Email"), m_email));
    inputs->addWidget(new LabeledInput(tr("Password"), m_password));
    m_confirmInput = new LabeledInput(tr("Confirm Password"), m_confirm);
    inputs->addWidget(m_confirmInput);
    column->addLayout(inputs);
    // Any edit re-syncs, so the button's dimming follows the fields as they are typed.
    for (QLineEdit *edit : {m_email, m_password, m_confirm})
        connect(edit, &QLineEdit::textChanged, this, &IntroAuthView::sync);
    // Return moves through the fields as Tab would; in sign-in mode the password is the last field
    // and submits.
    connect(m_email, &QLineEdit::returnPressed, this, [this] { m_password->setFocus(Qt::TabFocusReason); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        if (m_mode == Mode::signUp)
            m_confirm->setFocus(Qt::TabFocusReason);
        else
            submit();
    });
    connect(m_confirm, &QLineEdit::returnPressed, this, &IntroAuthView::submit);

    m_banner = new MessageBanner({});
    m_banner->setObjectName(u"messageBanner"_s);
    column->addWidget(m_banner);

    m_submit = new PrimaryButton(QString(), false);
    m_submit->setObjectName(u"submitButton"_s);
    m_submit->setFont(uiFont(15, QFont::DemiBold));
    m_submit->setFixedHeight(46);
    m_submit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(m_submit, &QPushButton::clicked, this, &IntroAuthView::submit);
    // The spinner is laid out inside the button, centred where the text was; sync blanks the text
    // while working.
    auto *spinnerRow = new QHBoxLayout(m_submit);
    spinnerRow->setContentsMargins(0, 0, 0, 0);
    m_spinner = new BusySpinner(16, Qt::white);
    spinnerRow->addWidget(m_spinner, 0, Qt::AlignCenter);
    column->addWidget(m_submit);

    auto *forgot = new QPushButton(tr("Forgot password?"));
    forgot->setObjectName(u"forgotButton"_s);
    forgot->setFlat(true);
    forgot->setCursor(Qt::PointingHandCursor);
    forgot->setFont(uiFont(13, QFont::Medium));
    forgot->setStyleSheet(
        u"QPushButton { color: %1; border: none; padding: 0; text-align: left; }"_s.arg(AppPalette::accent.name()));
    connect(forgot, &QPushButton::clicked, this, &IntroAuthView::sendPasswordReset);
    m_forgot = forgot;
    column->addWidget(m_forgot, 0, Qt::AlignLeft);
    column->addStretch(1);
    return panel;
}

QString IntroAuthView::normalizedEmail(const QString &email)
{
    return email.trimmed().toLower();
}

void IntroAuthView::setMode(Mode mode)
{
    // Re-choosing the mode already shown keeps any message.
    if (mode == m_mode)
        return;
    m_mode = mode;
    // A message about one form is dropped when the other is shown.
    setMessage(std::nullopt);
    sync();
}

std::optional<IntroAuthView::Field> IntroAuthView::focusedField() const
{
    if (m_email->hasFocus())
        return Field::email;
    if (m_password->hasFocus())
        return Field::password;
    if (m_confirm->hasFocus())
        return Field::confirm;
    return std::nullopt;
}

bool IntroAuthView::canSubmit() const
{
    // The same checks as submit, giving no messages; its result only dims the button.
    return looksLikeEmail(m_email->text().trimmed()) && perceivedLength(m_password->text()) >= minimumPasswordLength &&
           (m_mode == Mode::signIn || m_password->text() == m_confirm->text());
}

void IntroAuthView::submit()
{
    // Return in a field reaches here too; one request at a time.
    if (m_working)
        return;
    setMessage(std::nullopt);
    // The email is trimmed and lowered for both the check and the request; the password is taken
    // exactly as typed.
    const QString email = normalizedEmail(m_email->text());
    const QString password = m_password->text();
    if (!looksLikeEmail(email)) {
        setMessage(FormMessage{tr("Enter a valid email address."), true});
        return;
    }
    // "pässw" is five graphemes and fails; six emoji pass.
    if (perceivedLength(password) < minimumPasswordLength) {
        setMessage(FormMessage{tr("Password should be at least 6 characters."), true});
        return;
    }
    if (m_mode == Mode::signUp && password != m_confirm->text()) {
        setMessage(FormMessage{tr("Passwords do not match."), true});
        return;
    }
    setWorking(true);
    const bool signUp = m_mode == Mode::signUp;
    // The lambda copies the email and password, as it runs after this call has returned.
    launch(request(
               [signUp, email, password](AccountActions &account) {
                   return signUp ? account.signUp(email, password) : account.signInWithPassword(email, password);
               },
               std::nullopt, false),
           u"e-mail sign-in"_s);
}

void IntroAuthView::sendPasswordReset()
{
    setMessage(std::nullopt);
    const QString email = normalizedEmail(m_email->text());
    if (!looksLikeEmail(email)) {
        setMessage(FormMessage{tr("Enter your email first."), true});
        return;
    }
    setWorking(true);
    // Unlike the other requests, success leaves a non-error message saying the email was sent.
    launch(request([email](AccountActions &account) { return account.sendPasswordReset(email); },
                   FormMessage{tr("Password reset email sent."), false}, false),
           u"password reset"_s);
}

void IntroAuthView::continueWithGoogle()
{
    runProviderSignIn([](AccountActions &account) { return account.signInWithGoogle(); });
}

void IntroAuthView::continueWithApple()
{
    runProviderSignIn([](AccountActions &account) { return account.startAppleSignIn(); });
}

void IntroAuthView::runProviderSignIn(std::function<QCoro::Task<>(AccountActions &)> operation)
{
    if (m_working)
        return;
    setMessage(std::nullopt);
    setWorking(true);
    launch(request(std::move(operation), std::nullopt, true), u"provider sign-in"_s);
}

QCoro::Task<> IntroAuthView::request(std::function<QCoro::Task<>(AccountActions &)> operation,
                                     std::optional<FormMessage> onSuccess, bool providerSignIn)
{
    // The view may be destroyed while the request is awaited; the QPointer then reads null and no
    // member is touched.
    const QPointer<IntroAuthView> self(this);
    // Taken before the first suspension, while this is known to be alive.
    AccountActions &account = m_account;
    std::optional<FormMessage> outcome = onSuccess;
    try {
        // Calling the operation inside the try also catches a throw raised while starting the
        // task.
        QCoro::Task<> work = operation(account);
        co_await std::move(work);
    } catch (const ProviderSignInError &error) {
        // The user called the provider's sign-in off: nothing to tell them.
        const bool cancelled = providerSignIn && error.isCancelledGoogleSignIn();
        // Only a provider sign-in cancelled by the user is silent; every other provider error, and
        // every other exception, shows its what() text.
        outcome = cancelled ? std::nullopt : std::optional(FormMessage{QString::fromUtf8(error.what()), true});
    } catch (const std::exception &error) {
        outcome = FormMessage{QString::fromUtf8(error.what()), true};
    }
    // Anything past the co_await may run after the view is gone.
    if (!self)
        co_return;
    // An empty outcome leaves the banner hidden, since every caller cleared the message before
    // starting.
    if (outcome)
        setMessage(outcome);
    setWorking(false);
}

void IntroAuthView::setMessage(std::optional<FormMessage> message)
{
    m_message = std::move(message);
    sync();
}

void IntroAuthView::setWorking(bool working)
{
    m_working = working;
    sync();
}

void IntroAuthView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only when no field holds the focus does the view take it, keeping the first field from being
    // focused on its own.
    if (!focusedField())
        setFocus(Qt::OtherFocusReason);
}

void IntroAuthView::sync()
{
    const bool signUp = m_mode == Mode::signUp;
    // Re-set here so the picker matches the mode whichever way it changed.
    m_modePicker->setCurrentIndex(signUp ? 1 : 0);
    m_title->setText(signUp ? tr("Create your account") : tr("Welcome back"));
    m_subtitle->setText(signUp ? tr("Set up Tavi Voviz on this computer in under a minute.")
                               : tr("Sign in to start dictating from your computer."));
    m_password->setPlaceholderText(signUp ? tr("At least 6 characters") : tr("Password"));
    m_confirmInput->setVisible(signUp);
    m_forgot->setVisible(!signUp);
    m_banner->setVisible(m_message.has_value());
    if (m_message)
        m_banner->setMessage(*m_message);
    // The text is blanked while working, leaving the button's face to the spinner.
    m_submit->setText(m_working ? QString() : (signUp ? tr("Create Account") : tr("Sign In")));
    m_spinner->setVisible(m_working);
    // An incomplete form dims the button rather than disabling it: a click then says
    // what is missing, as Return does.
    m_submit->setEnabled(!m_working);
    m_submit->setDimmed(!m_working && !canSubmit());
    m_google->setEnabled(!m_working);
    m_apple->setEnabled(!m_working);
}

} // namespace tavi::screens

#include "moc_IntroAuthView.cpp"
