#pragma once

#include "Tavi_Ruved/screens/AppSection.h"
#include "Tavi_Ruved/screens/SectionScreen.h"

namespace tavi::screens {

// A section's page before its screen exists: only its header.
class SectionPlaceholder : public SectionScreen {
    Q_OBJECT
public:
    explicit SectionPlaceholder(AppSection section, QWidget *parent = nullptr);

    AppSection section() const { return m_section; }

private:
    AppSection m_section;
};

} // namespace tavi::screens
