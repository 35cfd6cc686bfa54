/*
 * Builds and paints the sign-in screen's left column: a header with the app icon and name, a pitch
 * centred by two equal flexible spaces, three feature rows and a footer line, all over a gradient
 * with a faint accent circle. The first feature row shows the stored dictation shortcut. The
 * constructor reads it from the settings store, and showEvent reads it again each time the column
 * is shown, so a shortcut saved while the screen was hidden appears on the next show. Drawing goes
 * through the base class's paintSurface hook rather than a paintEvent override.
 */
#include "Tavi_Ruved/screens/signin/IntroBrandColumn.h"

#include "Tavi_Ruved/dictation/HotKeyChoice.h"
#include "Tavi_Ruved/screens/AppIconView.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/FeatureRow.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "platform/core/SettingsStore.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Settings key for the dictation shortcut; storedShortcutText parses its value with
// HotKeyChoice::fromStoredValue.
const QString hotKeySetting = u"tavi.mac.hotKey"_s;

} // namespace

IntroBrandColumn::IntroBrandColumn(const SettingsStore &settings, QWidget *parent)
    : SurfaceHost(parent),
      m_settings(settings)
{
    // Expanding both ways lets the column take all the space the fixed-width form panel leaves.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(46, 46, 46, 46);
    column->setSpacing(28);

    auto *header = new QHBoxLayout;
    header->setSpacing(14);
    auto *icon = new AppIconView(54, 14);
    icon->setFixedSize(54, 54);
    // The icon's shadow is the accent colour at 18% alpha, so it reads as a tint rather than a
    // grey drop.
    setShadow(icon, {AppPalette::withAlpha(AppPalette::accent, 0.18), 18, {0, 8}, 14});
    header->addWidget(icon);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(new TextLabel(u"Tavi Voviz"_s, uiFont(21, QFont::Bold, true), AppPalette::ink));
    names->addWidget(new TextLabel(tr("Desktop"), uiFont(12, QFont::DemiBold), AppPalette::mutedInk));
    header->addLayout(names);
    header->addStretch(1);
    column->addLayout(header);

    // The pitch sits between two flexible spaces that share the slack equally, the first
    // never under 22, so the block stays centred between header and footer.
    column->addSpacerItem(new QSpacerItem(0, 22, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // Index count() - 1 is the spacer just added. Its factor 1 matches the addStretch(1) after the
    // features, and that match is what makes the two shares of slack equal.
    column->setStretch(column->count() - 1, 1);

    auto *pitch = new QVBoxLayout;
    pitch->setSpacing(14);
    auto *headline =
        new TextLabel(tr("Dictate anywhere on your computer."), uiFont(43, QFont::Bold, true, -1.1), AppPalette::ink);
    // The object name lets the headline be found by lookup without a getter.
    headline->setObjectName(u"headline"_s);
    pitch->addWidget(headline);
    pitch->addWidget(new TextLabel(
        tr("Press a hotkey, speak naturally, and Tavi pastes polished text into the app you were already using."),
        uiFont(16, QFont::Medium), AppPalette::mutedInk));
    column->addLayout(pitch);

    auto *features = new QVBoxLayout;
    features->setSpacing(10);
    features->setContentsMargins(0, 6, 0, 0);
    // The pointer is kept so showEvent can replace the row's detail text later.
    m_hotKeyRow = new FeatureRow(u"command"_s, tr("Global hotkey"), storedShortcutText(settings));
    m_hotKeyRow->setObjectName(u"hotKeyFeature"_s);
    features->addWidget(m_hotKeyRow);
    features->addWidget(
        new FeatureRow(u"wand.and.stars"_s, tr("Tavi cleanup"), tr("Same writing brain as the iPhone keyboard")));
    features->addWidget(
        new FeatureRow(u"text.cursor"_s, tr("Works in every app"), tr("Messages, Mail, Notes, browser fields, docs")));
    column->addLayout(features);
    column->addStretch(1);
    column->addWidget(new TextLabel(tr("Fast desktop dictation, synced with your Tavi Voviz account."),
                                    uiFont(12, QFont::Medium), AppPalette::mutedInk));
}

QString IntroBrandColumn::storedShortcutText(const SettingsStore &settings)
{
    const std::optional<QString> stored = settings.stringValue(hotKeySetting);
    // An absent key and a value fromStoredValue cannot read both end as nullopt here, so both fall
    // back to HotKeyChoice::commandShiftSpace().
    const std::optional<HotKeyChoice> choice = stored ? HotKeyChoice::fromStoredValue(*stored) : std::nullopt;
    return choice.value_or(HotKeyChoice::commandShiftSpace()).shortcutDisplayParts();
}

void IntroBrandColumn::showEvent(QShowEvent *event)
{
    SurfaceHost::showEvent(event);
    // The base handler runs first. Re-reading the setting here means the row never shows a
    // shortcut older than the last show.
    m_hotKeyRow->detailLabel()->setText(storedShortcutText(m_settings));
}

void IntroBrandColumn::paintSurface(QPainter &painter)
{
    painter.fillRect(rect(), AppPalette::introGradient(rect()));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::withAlpha(AppPalette::accent, 0.09));
    // This circle is centred at (30, 40) with radius 210, so only the part inside the top-left
    // corner shows: up to 240 across and 250 down.
    painter.drawEllipse(QRectF(-180, -170, 420, 420));
}

} // namespace tavi::screens

#include "moc_IntroBrandColumn.cpp"
