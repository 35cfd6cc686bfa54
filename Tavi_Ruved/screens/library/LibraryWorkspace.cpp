/*
 * Builds the library page and keeps it in step with the store. The constructor builds the header
 * with refresh, the error banner, the mode picker, the add card with its field and Add button, and
 * the list card. It then connects the store's signals and calls syncMode to fill in every text
 * that depends on the mode. Each add hands the typed text to the store and empties the field at
 * once; m_pendingAdd holds the text until a publish drops it or an addFailed for the same trimmed
 * text puts it back. Every publish recounts both lists and rebuilds the rows for the current mode.
 */
#include "Tavi_Ruved/screens/library/LibraryWorkspace.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/EmptyState.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/LibraryRow.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PageHeader.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/controls/SettingsCard.h"
#include "Tavi_Ruved/screens/page/LayoutReset.h"
#include "Tavi_Ruved/screens/page/ScrollPage.h"
#include "Tavi_Ruved/screens/page/StoreErrorBanner.h"
#include "Tavi_Ruved/screens/services/ScreensStore.h"
#include "platform/core/Tasks.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Stylesheet colour text. alphaF runs from 0 to 1, so an opaque colour gives "rgba(r, g, b, 1)"
// and half alpha gives 0.5.
QString rgba(const QColor &color)
{
    return u"rgba(%1, %2, %3, %4)"_s.arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

QString useText(int useCount)
{
    // Only zero has its own wording. One use reads "Used 1 times".
    return useCount == 0 ? LibraryWorkspace::tr("Never used")
                         : LibraryWorkspace::tr("Used %1 times").arg(QString::number(useCount));
}

} // namespace

LibraryWorkspace::LibraryWorkspace(ScreensStore &store, QWidget *parent) : SectionScreen(parent), m_store(store)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *page = new ScrollPage;
    outer->addWidget(page);
    QVBoxLayout *column = page->column();

    m_header = new PageHeader(tr("Library"), tr("Phrases and custom spelling"), tr("Refresh"), u"arrow.clockwise"_s,
                              [this] { refresh(); });
    column->addWidget(m_header);
    m_banner = new StoreErrorBanner(m_store);
    column->addWidget(m_banner);

    auto *modeRow = new QHBoxLayout;
    modeRow->setSpacing(12);
    // Starts with two blank segments. syncCounts fills in both labels with their counts.
    m_modePicker = new SegmentedControl({QString(), QString()});
    m_modePicker->setObjectName(u"modePicker"_s);
    m_modePicker->setFixedWidth(modePickerWidth);
    connect(m_modePicker, &SegmentedControl::activated, this,
            [this](int index) { setMode(index == 0 ? Mode::phrases : Mode::dictionary); });
    modeRow->addWidget(m_modePicker);
    modeRow->addStretch(1);
    column->addLayout(modeRow);

    m_addCard = new SettingsCard(QString(), QString());
    m_addCard->setObjectName(u"addCard"_s);
    auto *addRow = new QHBoxLayout;
    m_field = new QLineEdit;
    m_field->setObjectName(u"addField"_s);
    m_field->setFont(uiFont(13));
    m_field->setFixedHeight(fieldHeight);
    m_field->setStyleSheet(
        u"QLineEdit { background: %1; border: 1px solid %2; border-radius: 9px; padding: 0 11px; }"_s.arg(
            rgba(AppPalette::subtleFill), rgba(AppPalette::border)));
    connect(m_field, &QLineEdit::returnPressed, this, &LibraryWorkspace::addItem);
    connect(m_field, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_add->setDimmed(text.trimmed().isEmpty()); });
    addRow->addWidget(m_field, 1);
    m_add = new PrimaryButton(tr("Add"), true);
    m_add->setObjectName(u"addButton"_s);
    // Dimmed, not disabled, while there is nothing to add: a click does what Return does.
    m_add->setDimmed(true);
    connect(m_add, &QPushButton::clicked, this, &LibraryWorkspace::addItem);
    addRow->addWidget(m_add);
    m_addCard->bodyLayout()->addLayout(addRow);
    column->addWidget(m_addCard);

    m_listCard = new SettingsCard(QString(), QString());
    m_listCard->setObjectName(u"listCard"_s);
    m_list = new QWidget;
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    m_listCard->bodyLayout()->addWidget(m_list);
    column->addWidget(m_listCard);
    page->finish();

    connect(&m_store, &ScreensStore::phrasesChanged, this, &LibraryWorkspace::onLibraryPublished);
    connect(&m_store, &ScreensStore::dictionaryChanged, this, &LibraryWorkspace::onLibraryPublished);
    connect(&m_store, &ScreensStore::addFailed, this, &LibraryWorkspace::onAddFailed);
    // Runs last because it touches every widget built above.
    syncMode();
}

void LibraryWorkspace::showEvent(QShowEvent *event)
{
    SectionScreen::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window
    // comes back. Only a show started by code refreshes, so the first display makes one
    // refreshLibrary call.
    if (!event->spontaneous())
        refresh();
}

void LibraryWorkspace::refresh()
{
    launch(m_store.refreshLibrary(), u"refresh the library"_s);
}

void LibraryWorkspace::setMode(Mode mode)
{
    // Choosing the current mode again rebuilds nothing.
    if (mode == m_mode)
        return;
    m_mode = mode;
    syncMode();
}

void LibraryWorkspace::addItem()
{
    const QString text = m_field->text();
    // Kept until the store answers, so a failed add gives the text back.
    m_pendingAdd = text.trimmed().isEmpty() ? std::nullopt : std::optional(text);
    // Cleared before calling the store. A store that publishes or fails during the call then
    // already sees an empty field, and onAddFailed can refill it.
    m_field->clear();
    if (m_mode == Mode::dictionary)
        m_store.addTerm(text);
    else
        m_store.addPhrase(text);
}

void LibraryWorkspace::onLibraryPublished()
{
    // Any publish counts as the answer to the pending add, so its text is dropped and a later
    // failure will not restore it.
    m_pendingAdd.reset();
    syncCounts();
    rebuildRows();
}

void LibraryWorkspace::onAddFailed(const QString &text)
{
    // Only the add that failed gives its text back: another failure says nothing of it.
    if (!m_pendingAdd || m_pendingAdd->trimmed() != text)
        return;
    // Text the user has typed since the add is never overwritten.
    if (m_field->text().isEmpty())
        m_field->setText(*m_pendingAdd);
    m_pendingAdd.reset();
}

void LibraryWorkspace::syncMode()
{
    const bool phrases = m_mode == Mode::phrases;
    m_modePicker->setCurrentIndex(phrases ? 0 : 1);
    m_addCard->titleLabel()->setText(phrases ? tr("Add phrase") : tr("Add dictionary term"));
    m_addCard->tile()->setSymbol(phrases ? u"text.badge.plus"_s : u"character.book.closed"_s);
    m_field->setPlaceholderText(phrases ? tr("Reusable snippet") : tr("Name, brand, or specialist term"));
    m_listCard->titleLabel()->setText(phrases ? tr("Phrases") : tr("Dictionary"));
    m_listCard->tile()->setSymbol(phrases ? u"keyboard"_s : u"sparkles"_s);
    syncCounts();
    rebuildRows();
}

void LibraryWorkspace::syncCounts()
{
    // Both counts are set each time, in either mode, for example "Phrases  2" and "Dictionary  1".
    m_modePicker->setSegments({tr("Phrases  %1").arg(QString::number(m_store.phrases().size())),
                               tr("Dictionary  %1").arg(QString::number(m_store.dictionary().size()))});
}

void LibraryWorkspace::rebuildRows()
{
    clearLayoutLater(m_listLayout);
    // The old empty state is cleared out with the old rows, so the pointer must not outlive it.
    m_empty = nullptr;
    // Rows go by position: a refresh may publish the same term twice.
    if (m_mode == Mode::phrases) {
        const QList<PhraseRow> phrases = m_store.phrases();
        if (phrases.isEmpty()) {
            m_empty = new EmptyState(u"text.badge.plus"_s, tr("No phrases yet"),
                                     tr("Saved phrases sync to the iOS keyboard phrase panel."));
            m_listLayout->addWidget(m_empty);
            return;
        }
        for (const PhraseRow &phrase : phrases) {
            // The phrase is captured by value, so the trash button deletes this row's item even
            // after the list has been rebuilt.
            m_listLayout->addWidget(new LibraryRow(phrase.text, useText(phrase.useCount), [this, phrase] {
                launch(m_store.deletePhrase(phrase), u"delete a phrase"_s);
            }));
        }
        return;
    }
    const QStringList terms = m_store.dictionary();
    if (terms.isEmpty()) {
        m_empty = new EmptyState(u"character.book.closed"_s, tr("No dictionary terms"),
                                 tr("Add names, brands, and jargon so transcription spells them correctly."));
        m_listLayout->addWidget(m_empty);
        return;
    }
    for (const QString &term : terms) {
        // Captured by value per row. Two equal terms give two rows, each deleting that same term
        // string.
        m_listLayout->addWidget(new LibraryRow(term, tr("Custom spelling term"), [this, term] {
            launch(m_store.deleteTerm(term), u"delete a dictionary term"_s);
        }));
    }
}

QList<LibraryRow *> LibraryWorkspace::rows() const
{
    // Direct children of m_list only, so widgets nested inside a row are not counted.
    return m_list->findChildren<LibraryRow *>(Qt::FindDirectChildrenOnly);
}

} // namespace tavi::screens

#include "moc_LibraryWorkspace.cpp"
