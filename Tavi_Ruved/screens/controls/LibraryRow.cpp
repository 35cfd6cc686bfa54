/*
 * Builds one list row: a title over a caption-sized detail, a red trash button at the right, and a
 * one-pixel separator painted along the bottom edge. The delete callback is moved into the
 * button's click handler.
 */
#include "Tavi_Ruved/screens/controls/LibraryRow.h"

#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/GlyphButton.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

LibraryRow::LibraryRow(const QString &title, const QString &detail, std::function<void()> onDelete, QWidget *parent)
    : QWidget(parent),
      m_title(new TextLabel(title, uiFont(14, QFont::DemiBold), Semantic::label)),
      m_detail(new TextLabel(detail, uiFont(captionPx), Semantic::secondaryLabel)),
      m_delete(new GlyphButton(u"trash"_s, bodyPx, Semantic::systemRed))
{
    m_delete->setObjectName(u"deleteButton"_s);
    m_delete->setAccessibleName(tr("Delete"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, verticalPadding, 0, verticalPadding);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
    row->addWidget(m_delete, 0, Qt::AlignVCenter);
    // The callback is moved into the lambda, so it lives as long as the connection. Because of the
    // empty check, a row built without a callback ignores clicks.
    connect(m_delete, &QAbstractButton::clicked, this, [onDelete = std::move(onDelete)] {
        if (onDelete)
            onDelete();
    });
}

void LibraryRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The separator is the widget's last pixel row, drawn inside the bottom padding of 10.
    p.fillRect(QRect(0, height() - 1, width(), 1), Semantic::separator);
}

} // namespace tavi::screens

#include "moc_LibraryRow.cpp"
