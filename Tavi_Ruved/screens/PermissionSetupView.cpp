/*
 * Stacks, centred in a column, the app icon, a heading, a fixed-width card with the microphone and
 * accessibility rows, and a footer with a note and a refresh link. The rows' buttons and the link
 * call into the permission coordinator, and the coordinator's changed signals bring the rows back
 * in step through sync, which also runs once at construction. An explicit show asks the
 * coordinator to refresh, so a state changed outside the app appears when the view comes back.
 */
#include "Tavi_Ruved/screens/PermissionSetupView.h"

#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/screens/AppIconView.h"
#include "Tavi_Ruved/screens/PermissionRow.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

constexpr int cardWidth = 620;
constexpr qreal cardRadius = 16;

class PermissionCard : public QWidget {
public:
    PermissionCard()
    {
        setFixedWidth(cardWidth);
        setShadow(this, {AppPalette::shadow, 20, {0, 8}, cardRadius});
    }

    // The card has one width, whatever the column offers, so its height is fixed by its
    // size hint: what its rows need at that width, wrapped reasons included. Asked for a
    // height at the column's width instead, they would be squeezed over their titles.
    bool hasHeightForWidth() const override { return false; }
    // The height is what the rows' layout needs at 620 pixels; with no layout yet it is zero.
    QSize sizeHint() const override { return {cardWidth, layout() ? layout()->totalHeightForWidth(cardWidth) : 0}; }
    // Setting the minimum equal to the hint keeps the column from squeezing the card below its
    // rows' height.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        fillRounded(p, rect(), cardRadius, AppPalette::panel);
        strokeInside(p, rect(), cardRadius, 1, AppPalette::hairline);
    }
};

// The divider between the two rows, starting 64 in.
class InsetDivider : public QWidget {
public:
    InsetDivider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The line starts at x 64 and runs to the right edge: 556 pixels on the 620-wide card.
        p.fillRect(QRect(64, 0, width() - 64, 1), Semantic::separator);
    }
};

// Text in the accent colour that acts as a button.
class TextButton : public QAbstractButton {
public:
    explicit TextButton(const QString &text)
    {
        setText(text);
        setFont(uiFont(12, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        // Tab focus only, so clicking the link does not take focus from other widgets.
        setFocusPolicy(Qt::TabFocus);
        setFixedSize(sizeHint());
    }
    // The text's advance plus 2 pixels wide and one text line tall; the constructor fixes this
    // size.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // Drawn at 60% opacity while pressed.
        p.setPen(isDown() ? AppPalette::withAlpha(AppPalette::accent, 0.6) : AppPalette::accent);
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

PermissionSetupView::PermissionSetupView(PermissionCoordinator &permissions, QWidget *parent)
    : QWidget(parent),
      m_permissions(permissions),
      m_card(new PermissionCard),
      m_microphone(new PermissionRow(u"mic.fill"_s, tr("Microphone"),
                                     tr("Records your voice while the global shortcut is active."),
                                     tr("Allow Microphone"))),
      m_accessibility(new PermissionRow(u"accessibility"_s, tr("Accessibility"),
                                        tr("Lets Tavi Voviz paste the finished text into the active app."),
                                        tr("How to Enable"))),
      m_refresh(new TextButton(tr("Refresh Permissions")))
{
    m_card->setObjectName(u"permissionCard"_s);
    m_microphone->setObjectName(u"microphoneRow"_s);
    m_accessibility->setObjectName(u"accessibilityRow"_s);
    m_refresh->setObjectName(u"refreshPermissions"_s);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(36, 36, 36, 36);
    column->setSpacing(26);
    // Stretches above the icon and below the footer keep the whole block centred vertically.
    column->addStretch(1);

    auto *icon = new AppIconView(72, 19);
    setShadow(icon, {AppPalette::withAlpha(AppPalette::accent, 0.18), 22, {0, 10}, 19});
    column->addWidget(icon, 0, Qt::AlignHCenter);

    auto *heading = new QVBoxLayout;
    heading->setSpacing(8);
    auto *title =
        new TextLabel(tr("Finish setting up Tavi Voviz"), uiFont(31, QFont::Bold, true, -0.5), Semantic::label);
    title->setObjectName(u"setupTitle"_s);
    auto *subtitle = new TextLabel(tr("Two permissions are required for dictation and pasting."), uiFont(14),
                                   Semantic::secondaryLabel);
    // The casts give the initializer list a single element type, so both labels share one centring
    // loop.
    for (QLabel *label : {static_cast<QLabel *>(title), static_cast<QLabel *>(subtitle)}) {
        label->setAlignment(Qt::AlignHCenter);
        heading->addWidget(label);
    }
    column->addLayout(heading);

    auto *rows = new QVBoxLayout(m_card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(m_microphone);
    rows->addWidget(new InsetDivider);
    rows->addWidget(m_accessibility);
    column->addWidget(m_card, 0, Qt::AlignHCenter);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(12);
    auto *note =
        new TextLabel(tr("Both permissions are required. Return to Tavi Voviz after changing your desktop's settings."),
                      uiFont(12), Semantic::secondaryLabel);
    // The note stays on one line, and the footer's two stretches centre it together with the link.
    note->setWordWrap(false);
    footer->addStretch(1);
    footer->addWidget(note);
    footer->addWidget(m_refresh, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    column->addLayout(footer);
    column->addStretch(1);

    // The microphone is requested directly; accessibility goes through openAccessibilitySetup.
    connect(m_microphone, &PermissionRow::actionRequested, this, [this] { m_permissions.requestMicrophone(); });
    connect(m_accessibility, &PermissionRow::actionRequested, this, &PermissionSetupView::openAccessibilitySetup);
    // Refresh re-reads the microphone status, then the other permissions.
    connect(m_refresh, &QAbstractButton::clicked, this, [this] {
        m_permissions.refreshMicrophoneStatus();
        m_permissions.refreshPermissions();
    });
    // A change to either grant re-runs sync for both rows.
    connect(&m_permissions, &PermissionCoordinator::microphoneGrantedChanged, this, &PermissionSetupView::sync);
    connect(&m_permissions, &PermissionCoordinator::accessibilityGrantedChanged, this, &PermissionSetupView::sync);
    // Applies the coordinator's state now, since the signals report only later changes.
    sync();
}

void PermissionSetupView::sync()
{
    m_microphone->setGranted(m_permissions.microphoneGranted());
    m_accessibility->setGranted(m_permissions.accessibilityGranted());
    // Granted accessibility passes an empty reason, which hides the note; otherwise the
    // coordinator's reason shows, if it has one.
    m_accessibility->setUnavailableReason(
        m_permissions.accessibilityGranted() ? QString() : m_permissions.accessibilityUnavailableReason());
}

void PermissionSetupView::openAccessibilitySetup()
{
    // The desktop's trust prompt and its "settings pane" are one and the same message,
    // so it is shown once rather than twice.
    m_permissions.openPrivacySettings(PermissionCoordinator::accessibilityAnchor);
    // Asks for a refresh right after opening the settings, so a grant made there reaches the rows
    // through the changed signals.
    m_permissions.refreshPermissions();
}

void PermissionSetupView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only explicit shows refresh; restoring the window from minimised does not.
    if (!event->spontaneous())
        m_permissions.refreshPermissions();
}

} // namespace tavi::screens

#include "moc_PermissionSetupView.cpp"
