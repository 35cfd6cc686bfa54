#pragma once

#include <QString>

#include <array>

namespace tavi::screens {

// The shell's sections, in sidebar order.
enum class AppSection { dashboard, notes, library, settings };

inline constexpr std::array<AppSection, 4> allSections{AppSection::dashboard, AppSection::notes, AppSection::library,
                                                       AppSection::settings};

// The sidebar title, shown as it is.
QString title(AppSection section);
QString symbol(AppSection section);

} // namespace tavi::screens
