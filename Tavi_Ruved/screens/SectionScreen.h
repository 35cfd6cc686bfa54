#pragma once

#include <QWidget>

namespace tavi::screens {

// A section's screen in the shell's detail area. The shell builds one each time its
// section is chosen and calls aboutToLeave() once before it throws it away: when another
// section is chosen, when the window is hidden, when the shell goes, and on quit. A screen
// saves or stops whatever it has running there.
class SectionScreen : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    virtual void aboutToLeave() {}
};

} // namespace tavi::screens
