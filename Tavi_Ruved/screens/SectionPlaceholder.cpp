/*
 * Fills a section screen with a page header built from the section's title and subtitle.
 */
#include "Tavi_Ruved/screens/SectionPlaceholder.h"

#include "Tavi_Ruved/screens/controls/PageHeader.h"

#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

QString subtitleOf(AppSection section)
{
    switch (section) {
    case AppSection::dashboard: return QObject::tr("Today at a glance");
    case AppSection::library: return QObject::tr("Phrases and custom spelling");
    // Notes and settings fall through to an empty subtitle.
    case AppSection::notes:
    case AppSection::settings: break;
    }
    return {};
}

} // namespace

SectionPlaceholder::SectionPlaceholder(AppSection section, QWidget *parent) : SectionScreen(parent), m_section(section)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    auto *header = new PageHeader(title(section), subtitleOf(section));
    header->setObjectName(u"sectionHeader"_s);
    column->addWidget(header);
    // The stretch takes the spare height, so the header stays at the top.
    column->addStretch(1);
}

} // namespace tavi::screens

#include "moc_SectionPlaceholder.cpp"
