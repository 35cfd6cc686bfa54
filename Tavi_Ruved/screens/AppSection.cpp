/*
 * Maps each section to its sidebar title and to the name of its sidebar symbol.
 */
#include "Tavi_Ruved/screens/AppSection.h"

using namespace Qt::StringLiterals;

namespace tavi::screens {

QString title(AppSection section)
{
    switch (section) {
    case AppSection::dashboard: return u"Dashboard"_s;
    case AppSection::notes: return u"Notes"_s;
    case AppSection::library: return u"Library"_s;
    case AppSection::settings: return u"Settings"_s;
    }
    // Reached only for a value outside the four enumerators; the caller then gets an empty string.
    return {};
}

QString symbol(AppSection section)
{
    switch (section) {
    case AppSection::dashboard: return u"chart.bar.xaxis"_s;
    case AppSection::notes: return u"note.text"_s;
    case AppSection::library: return u"books.vertical"_s;
    case AppSection::settings: return u"gearshape"_s;
    }
    return {};
}

} // namespace tavi::screens
