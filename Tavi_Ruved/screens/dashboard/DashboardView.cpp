/*
 * Builds the dashboard inside a ScrollPage: a header with a refresh button, a store error banner,
 * two stat cards, two shortcut cards and a recent-notes card. Figures come from ScreensStore and
 * shortcuts from AppController. Signal connections keep them current: stats, phrases and
 * dictionary changes rerun syncStats, note changes rebuild the recent list, and hot key or
 * clipboard-setting changes rerun syncShortcuts. Clicking a recent note asks ShellState to open it
 * by id.
 */
#include "Tavi_Ruved/screens/dashboard/DashboardView.h"

#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/SettingsCard.h"
#include "Tavi_Ruved/screens/controls/StatCard.h"
#include "Tavi_Ruved/screens/controls/TextLabel.h"
#include "Tavi_Ruved/screens/dashboard/DashboardShortcutCard.h"
#include "Tavi_Ruved/screens/dashboard/RecentNoteButton.h"
#include "Tavi_Ruved/screens/page/Divider.h"
#include "Tavi_Ruved/screens/page/LayoutReset.h"
#include "Tavi_Ruved/screens/page/ScrollPage.h"
#include "Tavi_Ruved/screens/page/StoreErrorBanner.h"
#include "Tavi_Ruved/screens/services/ScreensStore.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Shared by the constructor and syncShortcuts, so both always show the same wording for the
// current clipboard setting.
QString instructionDetail(bool usesClipboard)
{
    return usesClipboard
               ? DashboardView::tr("Describe how to transform your clipboard text, then press it again to create.")
               : DashboardView::tr("Describe what Tavi should write, then press it again to create and paste.");
}

} // namespace

DashboardView::DashboardView(AppController &controller, ScreensStore &store, ShellState &shell,
                             std::function<QDateTime()> now, QWidget *parent)
    : SectionScreen(parent),
      m_controller(controller),
      m_store(store),
      m_shell(shell),
      m_now(now ? std::move(now) : std::function<QDateTime()>(&QDateTime::currentDateTime))
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *page = new ScrollPage;
    outer->addWidget(page);
    QVBoxLayout *column = page->column();

    m_header = new PageHeader(tr("Dashboard"), tr("Today at a glance"), tr("Refresh"), u"arrow.clockwise"_s,
                              [this] { refresh(); });
    column->addWidget(m_header);
    m_banner = new StoreErrorBanner(m_store);
    column->addWidget(m_banner);

    auto *stats = new QHBoxLayout;
    stats->setSpacing(10);
    // The value labels start empty and are filled by syncStats at the end of the constructor.
    m_today = new StatCard(tr("Today"), QString(), tr("words dictated"), u"text.word.spacing"_s);
    m_library = new StatCard(tr("Library"), QString(), QString(), u"books.vertical"_s);
    for (StatCard *card : {m_today, m_library}) {
        // Equal halves whatever their texts.
        card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        stats->addWidget(card, 1);
    }
    column->addLayout(stats);

    auto *shortcuts = new QVBoxLayout;
    shortcuts->setSpacing(10);
    m_dictation = new DashboardShortcutCard(tr("Your dictation shortcut"),
                                            tr("Press it anywhere to start dictating, then press it again to finish."),
                                            u"waveform"_s, m_controller.hotKey());
    m_instruction = new DashboardShortcutCard(tr("Your Speak Instructions shortcut"),
                                              instructionDetail(m_controller.instructionsUseClipboard()),
                                              u"wand.and.stars"_s, m_controller.instructionHotKey());
    shortcuts->addWidget(m_dictation);
    shortcuts->addWidget(m_instruction);
    column->addLayout(shortcuts);

    auto *recent = new SettingsCard(tr("Recent Notes"), u"note.text"_s);
    recent->setObjectName(u"recentNotesCard"_s);
    m_recentList = new QWidget;
    m_recentLayout = new QVBoxLayout(m_recentList);
    m_recentLayout->setContentsMargins(0, 0, 0, 0);
    m_recentLayout->setSpacing(0);
    recent->bodyLayout()->addWidget(m_recentList);
    column->addWidget(recent);
    page->finish();

    // The first syncStats and rebuild run after every widget exists, because both write into
    // members created above.
    connect(&m_store, &ScreensStore::statsChanged, this, &DashboardView::syncStats);
    connect(&m_store, &ScreensStore::phrasesChanged, this, &DashboardView::syncStats);
    connect(&m_store, &ScreensStore::dictionaryChanged, this, &DashboardView::syncStats);
    connect(&m_store, &ScreensStore::notesChanged, this, &DashboardView::rebuildRecentNotes);
    connect(&m_controller, &AppController::hotKeyChanged, this, &DashboardView::syncShortcuts);
    connect(&m_controller, &AppController::instructionHotKeyChanged, this, &DashboardView::syncShortcuts);
    connect(&m_controller, &AppController::instructionsUseClipboardChanged, this, &DashboardView::syncShortcuts);
    // syncShortcuts is not called here because the shortcut cards were built with the controller's
    // current values.
    syncStats();
    rebuildRecentNotes();
}

void DashboardView::refresh()
{
    m_store.requestReload();
}

void DashboardView::syncStats()
{
    const UserStats stats = m_store.stats();
    // The word count is shown only when the stored usage day matches today's key; stats recorded
    // on an earlier day show 0.
    const qint64 today = stats.usageDay == dayKey(m_now()) ? stats.wordCount : 0;
    m_today->valueLabel()->setText(QString::number(today));
    const qsizetype phrases = m_store.phrases().size();
    const qsizetype terms = m_store.dictionary().size();
    // The value is the sum and the detail is the split; for example, 3 phrases and 4 terms give
    // "7" and "3 phrases, 4 terms".
    m_library->valueLabel()->setText(QString::number(phrases + terms));
    m_library->detailLabel()->setText(tr("%1 phrases, %2 terms").arg(QString::number(phrases), QString::number(terms)));
}

void DashboardView::syncShortcuts()
{
    m_dictation->setHotKey(m_controller.hotKey());
    m_instruction->setHotKey(m_controller.instructionHotKey());
    m_instruction->setDetail(instructionDetail(m_controller.instructionsUseClipboard()));
}

void DashboardView::rebuildRecentNotes()
{
    clearLayoutLater(m_recentLayout);
    // The old empty state goes out with the old contents, so emptyState() stays null unless the
    // list below turns out empty.
    m_empty = nullptr;
    const QList<RuvedNote> notes = m_store.notes();
    if (notes.isEmpty()) {
        m_empty = new EmptyState(u"note.text"_s, tr("No notes"), tr("Saved notes will appear here."));
        m_empty->setFixedHeight(emptyStateHeight);
        m_recentLayout->addWidget(m_empty);
        return;
    }
    // At most recentNoteCount notes are shown, in the store's order; 8 notes give 5 buttons with 4
    // dividers between them.
    const qsizetype shown = std::min<qsizetype>(notes.size(), recentNoteCount);
    for (qsizetype i = 0; i < shown; ++i) {
        if (i > 0)
            m_recentLayout->addWidget(new Divider);
        auto *entry = new RecentNoteButton(notes[i]);
        // The id is copied so the click handler keeps its own value after the notes list goes
        // away.
        const QString id = notes[i].id;
        connect(entry, &QAbstractButton::clicked, this, [this, id] { m_shell.openNote(id); });
        m_recentLayout->addWidget(entry);
    }
}

QList<RecentNoteButton *> DashboardView::recentNotes() const
{
    return m_recentList->findChildren<RecentNoteButton *>(Qt::FindDirectChildrenOnly);
}

int DashboardView::dividerCount() const
{
    return int(m_recentList->findChildren<Divider *>(Qt::FindDirectChildrenOnly).size());
}

} // namespace tavi::screens

#include "moc_DashboardView.cpp"
