#pragma once

#include "Tavi_Ruved/screens/SectionScreen.h"

#include <QDateTime>

#include <functional>

class QVBoxLayout;

namespace tavi {
class AppController;
}

namespace tavi::screens {

class DashboardShortcutCard;
class EmptyState;
class MessageBanner;
class PageHeader;
class RecentNoteButton;
class ScreensStore;
class ShellState;
class StatCard;

// Today at a glance: the words dictated today, the library's size, both global
// shortcuts, and the latest notes, each opening in the notes section.
class DashboardView : public SectionScreen {
    Q_OBJECT
public:
    static constexpr int recentNoteCount = 5;
    static constexpr int emptyStateHeight = 124;

    // The store and the shell's state must outlive the screen; `now` is the wall clock
    // when empty.
    DashboardView(AppController &controller, ScreensStore &store, ShellState &shell,
                  std::function<QDateTime()> now = {}, QWidget *parent = nullptr);

    void refresh();

    PageHeader *header() const { return m_header; }
    MessageBanner *errorBanner() const { return m_banner; }
    StatCard *todayCard() const { return m_today; }
    StatCard *libraryCard() const { return m_library; }
    DashboardShortcutCard *dictationCard() const { return m_dictation; }
    DashboardShortcutCard *instructionCard() const { return m_instruction; }
    QList<RecentNoteButton *> recentNotes() const;
    // Null while there are notes.
    EmptyState *emptyState() const { return m_empty; }
    int dividerCount() const;

private:
    void syncStats();
    void syncShortcuts();
    void rebuildRecentNotes();

    AppController &m_controller;
    ScreensStore &m_store;
    ShellState &m_shell;
    std::function<QDateTime()> m_now;

    PageHeader *m_header;
    MessageBanner *m_banner;
    StatCard *m_today;
    StatCard *m_library;
    DashboardShortcutCard *m_dictation;
    DashboardShortcutCard *m_instruction;
    QVBoxLayout *m_recentLayout = nullptr;
    QWidget *m_recentList = nullptr;
    EmptyState *m_empty = nullptr;
};

} // namespace tavi::screens
