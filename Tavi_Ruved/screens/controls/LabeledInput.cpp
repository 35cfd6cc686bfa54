/*
 * Stacks a caption over a field that the caller supplies, and puts the field inside a rounded,
 * filled frame fixed at 42 high. The field sits in the frame's layout, inset 12 on each side and
 * vertically centred. A line edit is stripped of its own frame and background, so only the
 * surrounding frame shows.
 */
#include "Tavi_Ruved/screens/controls/LabeledInput.h"

#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Paints only the field's rounded fill and its border; it has no layout or behaviour of its own.
class FieldFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        fillRounded(p, rect(), 10, Semantic::fieldFill);
        strokeInside(p, rect(), 10, 1, Semantic::fieldStroke);
    }
};

} // namespace

LabeledInput::LabeledInput(const QString &title, QWidget *field, QWidget *parent)
    : QWidget(parent),
      m_title(new TextLabel(title, uiFont(12, QFont::DemiBold), Semantic::secondaryLabel)),
      m_field(field),
      m_frame(new FieldFrame)
{
    m_title->setObjectName(u"inputTitle"_s);
    m_frame->setObjectName(u"inputFrame"_s);
    m_frame->setFixedHeight(fieldHeight);
    // Only a QLineEdit is adjusted; any other field keeps its own look.
    if (auto *edit = qobject_cast<QLineEdit *>(field)) {
        edit->setFrame(false);
        QPalette p = edit->palette();
        // A transparent Base together with no auto-fill lets the frame's fill show through behind
        // the text.
        p.setColor(QPalette::Base, Qt::transparent);
        edit->setPalette(p);
        edit->setAutoFillBackground(false);
    }
    auto *inner = new QHBoxLayout(m_frame);
    inner->setContentsMargins(12, 0, 12, 0);
    // Adding the field to the frame's layout makes the frame its parent, so the field is deleted
    // along with this widget.
    inner->addWidget(field, 1, Qt::AlignVCenter);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(m_title);
    column->addWidget(m_frame);
}

} // namespace tavi::screens

#include "moc_LabeledInput.cpp"
