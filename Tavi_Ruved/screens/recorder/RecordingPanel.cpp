/*
 * Builds the strip under a recording row: a keyboard glyph, a bold instruction, a message line and
 * a hidden Use button, all on a faint accent plate. The row drives it through setMessage and
 * setChordText after each input. The button's click is forwarded as useClicked so the row can
 * commit the chord being held.
 */
#include "Tavi_Ruved/screens/recorder/RecordingPanel.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/recorder/ShortcutRecorderMachine.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

RecordingPanel::RecordingPanel(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(padding, padding, padding, padding);
    row->setSpacing(10);

    auto *glyph = new IconTile(u"keyboard.badge.ellipsis"_s, 17, Icon::symbolPx(17), 0, 0);
    row->addWidget(glyph, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new TextLabel(tr("Press your new shortcut"), uiFont(13, QFont::DemiBold), AppPalette::ink));
    // Starts with the hint, the same text setMessage falls back to, so the panel reads the same
    // before and after the first sync.
    m_message = new TextLabel(ShortcutRecorderMachine::hintMessage(), uiFont(11), AppPalette::secondaryInk);
    m_message->setObjectName(u"recorderMessage"_s);
    texts->addWidget(m_message);
    row->addLayout(texts, 1);

    // Hidden and blank until a chord arrives; its text is only set then.
    m_use = new PrimaryButton(QString(), true);
    m_use->setObjectName(u"useChordButton"_s);
    m_use->hide();
    connect(m_use, &QPushButton::clicked, this, &RecordingPanel::useClicked);
    row->addWidget(m_use, 0, Qt::AlignVCenter);
}

void RecordingPanel::setMessage(const std::optional<QString> &message)
{
    // A message shows in red; no message brings back the hint in the secondary colour, so a
    // cleared refusal does not linger.
    m_message->setText(message.value_or(ShortcutRecorderMachine::hintMessage()));
    m_message->setColor(message ? Semantic::systemRed : AppPalette::secondaryInk);
}

void RecordingPanel::setChordText(const std::optional<QString> &chordText)
{
    // Only a chord updates the text, so hiding keeps the old label, which is replaced before the
    // button shows again.
    if (chordText)
        m_use->setText(tr("Use ") + *chordText);
    m_use->setVisible(chordText.has_value());
}

void RecordingPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Plate filled at 0.07 alpha of the accent and outlined at 0.15, both rounded by cornerRadius.
    fillRounded(p, rect(), cornerRadius, AppPalette::withAlpha(AppPalette::accent, 0.07));
    strokeInside(p, rect(), cornerRadius, 1, AppPalette::withAlpha(AppPalette::accent, 0.15));
}

} // namespace tavi::screens

#include "moc_RecordingPanel.cpp"
