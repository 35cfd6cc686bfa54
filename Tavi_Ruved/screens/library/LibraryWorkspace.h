#pragma once

#include "Tavi_Ruved/screens/SectionScreen.h"

#include <optional>

class QLineEdit;
class QVBoxLayout;

namespace tavi::screens {

class EmptyState;
class LibraryRow;
class MessageBanner;
class PageHeader;
class PrimaryButton;
class ScreensStore;
class SegmentedControl;
class SettingsCard;

// The phrases and the custom spellings in one page: one of the two lists at a time, a
// field to add to it, and a trash button on every row. Changes go through the store; a
// failure is shown in a banner, and the text of a failed add comes back into the field.
class LibraryWorkspace : public SectionScreen {
    Q_OBJECT
public:
    enum class Mode { phrases, dictionary };

    static constexpr int modePickerWidth = 340;
    static constexpr int fieldHeight = 38;

    // The store must outlive the screen and the deletions it starts.
    explicit LibraryWorkspace(ScreensStore &store, QWidget *parent = nullptr);

    Mode mode() const { return m_mode; }
    void setMode(Mode mode);
    void refresh();
    void addItem();

    PageHeader *header() const { return m_header; }
    MessageBanner *errorBanner() const { return m_banner; }
    SegmentedControl *modePicker() const { return m_modePicker; }
    SettingsCard *addCard() const { return m_addCard; }
    SettingsCard *listCard() const { return m_listCard; }
    QLineEdit *field() const { return m_field; }
    PrimaryButton *addButton() const { return m_add; }
    QList<LibraryRow *> rows() const;
    // Null while the list has items.
    EmptyState *emptyState() const { return m_empty; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void syncMode();
    void syncCounts();
    void onAddFailed(const QString &text);
    void rebuildRows();
    void onLibraryPublished();

    ScreensStore &m_store;
    Mode m_mode = Mode::phrases;
    // The text of an add the store has not answered yet.
    std::optional<QString> m_pendingAdd;

    PageHeader *m_header;
    MessageBanner *m_banner;
    SegmentedControl *m_modePicker;
    SettingsCard *m_addCard;
    SettingsCard *m_listCard;
    QLineEdit *m_field;
    PrimaryButton *m_add;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    EmptyState *m_empty = nullptr;
};

} // namespace tavi::screens
