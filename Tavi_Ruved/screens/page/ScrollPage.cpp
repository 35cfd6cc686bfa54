/*
 * Builds a frameless page that scrolls vertically, over a resizable content host holding the
 * padded column. Callers add items to column() and then call finish() once. Horizontal scrolling
 * is off, so content is fitted to the viewport's width.
 */
#include "Tavi_Ruved/screens/page/ScrollPage.h"

#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace tavi::screens {

ScrollPage::ScrollPage(QWidget *parent) : QWidget(parent), m_scroll(new QScrollArea(this))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_scroll);

    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QString());
    m_scroll->setAttribute(Qt::WA_TranslucentBackground);

    auto *content = new SurfaceHost;
    content->setAutoFillBackground(false);
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(padding, padding, padding, padding);
    m_column->setSpacing(spacing);
    m_scroll->setWidget(content);
    m_scroll->viewport()->setAutoFillBackground(false);
}

void ScrollPage::finish()
{
    // The stretch takes up any spare height, keeping the items packed at the top; each call adds
    // another stretch.
    m_column->addStretch(1);
}

} // namespace tavi::screens

#include "moc_ScrollPage.cpp"
