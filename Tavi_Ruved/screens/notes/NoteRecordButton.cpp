/*
 * Draws the record button by hand: a filled circle and a centred symbol, both chosen by the
 * recording flag. setRecording() stores that flag, sets the matching tooltip and accessible name,
 * and repaints. The constructor calls setRecording(false) so the idle tooltip is there from the
 * start.
 */
#include "Tavi_Ruved/screens/notes/NoteRecordButton.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"

#include <QPainter>

using namespace Qt::StringLiterals;

namespace tavi::screens {

NoteRecordButton::NoteRecordButton(QWidget *parent) : QAbstractButton(parent)
{
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setRecording(false);
}

QString NoteRecordButton::symbol() const
{
    return m_recording ? u"stop.fill"_s : u"mic.fill"_s;
}

void NoteRecordButton::setRecording(bool recording)
{
    m_recording = recording;
    setToolTip(recording ? tr("Stop recording") : tr("Record note"));
    setAccessibleName(toolTip());
    update();
}

void NoteRecordButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_recording ? AppPalette::withAlpha(Semantic::systemRed, 0.14) : AppPalette::subtleFill);
    p.drawEllipse(QRectF(rect()));
    QColor tint = m_recording ? Semantic::systemRed : AppPalette::ink;
    // A disabled button always gets the tertiary label colour, even while down. Pressing only
    // fades the normal tint to 60% alpha.
    if (!isEnabled())
        tint = Semantic::tertiaryLabel;
    else if (isDown())
        tint = AppPalette::withAlpha(tint, 0.6);
    Icon::paint(p, rect(), symbol(), Icon::symbolPx(13), tint);
}

} // namespace tavi::screens

#include "moc_NoteRecordButton.cpp"
