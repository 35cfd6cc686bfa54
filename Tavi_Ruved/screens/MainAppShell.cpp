/*
 * Lays out the sidebar, a one-pixel divider and the detail area, and keeps one section screen in
 * the detail area to match the selection in the shared state. Screens come from the section
 * builder and all go through leaveCurrentScreen, which a new selection, an explicit hide, quit and
 * destruction share. Sign-in changes and explicit shows run the store hooks.
 */
#include "Tavi_Ruved/screens/MainAppShell.h"

#include "Tavi_Ruved/services/AuthManagerInterface.h"

#include "Tavi_Ruved/screens/SectionPlaceholder.h"
#include "Tavi_Ruved/screens/SectionScreen.h"
#include "Tavi_Ruved/screens/ShellSidebar.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/AppBackdrop.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QShowEvent>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

class VerticalDivider : public QWidget {
public:
    VerticalDivider() { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // Background first, then the separator over it, so the line looks the same whatever lies
        // beneath the divider.
        p.fillRect(rect(), Semantic::windowBackground);
        p.fillRect(rect(), Semantic::separator);
    }
};

} // namespace

SectionBuilder placeholderSections()
{
    // Ignores the context; each call makes a new placeholder owned by the given parent.
    return [](AppSection section, const SectionContext &, QWidget *parent) -> SectionScreen * {
        return new SectionPlaceholder(section, parent);
    };
}

// m_signedIn starts at the current state, so onSessionChanged reacts only to later changes; the
// first screen is built here, before the shell is shown.
MainAppShell::MainAppShell(AppController &controller, engine::AuthManagerInterface &auth, UpdateOfferInterface *updates,
                           SectionBuilder sections, AccountStoreHooks store, QWidget *parent)
    : QWidget(parent),
      m_controller(controller),
      m_auth(auth),
      m_sections(std::move(sections)),
      m_store(std::move(store)),
      m_signedIn(auth.isSignedIn()),
      m_state(new ShellState(this)),
      m_sidebar(new ShellSidebar(*m_state, auth, updates)),
      m_detail(new AppBackdrop)
{
    m_detail->setObjectName(u"detailArea"_s);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_sidebar);
    row->addWidget(new VerticalDivider);
    row->addWidget(m_detail, 1);
    auto *detailLayout = new QVBoxLayout(m_detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);

    connect(m_state, &ShellState::selectionChanged, this, &MainAppShell::showSelection);
    // Quitting makes the screen hear aboutToLeave even if the window is never hidden.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &MainAppShell::leaveCurrentScreen);
    connect(&m_auth, &engine::AuthManagerInterface::sessionChanged, this, &MainAppShell::onSessionChanged);
    showSelection();
}

MainAppShell::~MainAppShell()
{
    leaveCurrentScreen();
}

QWidget *MainAppShell::detailArea() const
{
    return m_detail;
}

void MainAppShell::leaveCurrentScreen()
{
    if (!m_screen)
        return;
    SectionScreen *leaving = m_screen;
    // Cleared before aboutToLeave, so a call that comes back here from inside it finds no screen,
    // and the screen hears the notice once.
    m_screen = nullptr;
    m_screenSection.reset();
    leaving->aboutToLeave();
    leaving->hide();
    leaving->deleteLater();
}

void MainAppShell::showSelection()
{
    const std::optional<AppSection> selection = m_state->selection();
    // The same section with a live screen keeps it. m_screen is a guarded pointer, so a screen
    // deleted elsewhere reads as null and is rebuilt.
    if (m_screen && m_screenSection == selection)
        return;
    leaveCurrentScreen();
    if (!selection || !m_sections)
        return;
    SectionScreen *screen = m_sections(*selection, SectionContext{m_controller, m_auth, *m_state}, m_detail);
    // A builder may return null; the detail area then stays empty.
    if (!screen)
        return;
    screen->setObjectName(u"sectionScreen"_s);
    m_detail->layout()->addWidget(screen);
    m_screen = screen;
    m_screenSection = selection;
    screen->show();
}

void MainAppShell::onSessionChanged()
{
    // Token refreshes arrive here too; only a change of signed-in state counts.
    const bool signedIn = m_auth.isSignedIn();
    if (signedIn == m_signedIn)
        return;
    m_signedIn = signedIn;
    // False to true runs prepareForCurrentUser, true to false runs reset; a missing hook is
    // skipped.
    const auto &hook = signedIn ? m_store.prepareForCurrentUser : m_store.reset;
    if (hook)
        hook();
}

void MainAppShell::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring a minimised window, and
    // change nothing here.
    if (event->spontaneous())
        return;
    if (m_store.prepareForCurrentUser)
        m_store.prepareForCurrentUser();
    if (!m_screen)
        showSelection();
}

void MainAppShell::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A minimised window keeps its screen; a hidden or closed one does not.
    if (!event->spontaneous())
        leaveCurrentScreen();
}

} // namespace tavi::screens

#include "moc_MainAppShell.cpp"
