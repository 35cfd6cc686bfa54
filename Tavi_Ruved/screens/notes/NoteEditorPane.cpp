/*
 * Builds the editor pane as one vertical column: a fixed-height header, a hidden banner row, the
 * editor taking the spare height, and a fixed-height formatting bar. Its only wiring passes each
 * toolbar style to the editor as a format request. paintEvent draws the backgrounds and divider
 * lines from the children's current geometry, so they follow any relayout. Children are created
 * without parents and are reparented by the layouts that take them.
 */
#include "Tavi_Ruved/screens/notes/NoteEditorPane.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/notes/MarkdownNoteEditor.h"
#include "Tavi_Ruved/screens/notes/NoteRecordButton.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

NoteEditorPane::NoteEditorPane(QWidget *parent)
    : QWidget(parent),
      m_header(new QWidget),
      m_title(new QLineEdit),
      m_record(new NoteRecordButton),
      m_more(new QToolButton),
      m_bannerRow(new QWidget),
      m_banner(new MessageBanner({})),
      m_editor(new MarkdownNoteEditor),
      m_bar(new QWidget),
      m_toolbar(new NoteFormattingToolbar([this](NoteFormatStyle style) {
          // Each click gets a fresh id, so the editor, which drops a repeated id, carries out
          // every click.
          m_editor->apply({QUuid::createUuid(), style});
      }))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header->setObjectName(u"editorHeader"_s);
    m_header->setFixedHeight(headerHeight);
    auto *header = new QHBoxLayout(m_header);
    // The left margin of 26 equals the editor's horizontalInset, putting the title and the body
    // text on one left edge.
    header->setContentsMargins(26, 0, 18, 0);
    header->setSpacing(10);
    m_title->setObjectName(u"titleField"_s);
    m_title->setFrame(false);
    m_title->setPlaceholderText(tr("Title"));
    m_title->setFont(uiFont(23, QFont::Bold, true, -0.35));
    QPalette titlePalette = m_title->palette();
    // A transparent base lets the pane's painted header background show through the field.
    titlePalette.setColor(QPalette::Base, Qt::transparent);
    titlePalette.setColor(QPalette::Text, AppPalette::ink);
    titlePalette.setColor(QPalette::PlaceholderText, Semantic::tertiaryLabel);
    m_title->setPalette(titlePalette);
    header->addWidget(m_title, 1);
    m_record->setObjectName(u"recordButton"_s);
    header->addWidget(m_record);
    m_more->setObjectName(u"moreButton"_s);
    m_more->setFixedSize(30, 30);
    m_more->setAutoRaise(true);
    m_more->setPopupMode(QToolButton::InstantPopup);
    m_more->setToolTip(tr("More"));
    // A separate tertiary-colored pixmap is shown whenever the button is disabled.
    QIcon moreIcon(QPixmap::fromImage(Icon::image(u"ellipsis"_s, Icon::symbolPx(15), Semantic::label)));
    moreIcon.addPixmap(QPixmap::fromImage(Icon::image(u"ellipsis"_s, Icon::symbolPx(15), Semantic::tertiaryLabel)),
                       QIcon::Disabled);
    m_more->setIcon(moreIcon);
    m_more->setIconSize(QSize(Icon::symbolPx(15), Icon::symbolPx(15)));
    // The menu arrow that InstantPopup would add is hidden, leaving only the ellipsis.
    m_more->setStyleSheet(u"QToolButton{border:none;background:transparent;}"
                          "QToolButton::menu-indicator{image:none;width:0;}"_s);
    header->addWidget(m_more);
    column->addWidget(m_header);

    auto *bannerRow = new QVBoxLayout(m_bannerRow);
    bannerRow->setContentsMargins(20, 12, 20, 0);
    bannerRow->addWidget(m_banner);
    // The banner row stays hidden until setMessage receives a message.
    m_bannerRow->hide();
    column->addWidget(m_bannerRow);

    m_editor->setObjectName(u"noteEditor"_s);
    column->addWidget(m_editor, 1);

    m_bar->setObjectName(u"formattingBar"_s);
    m_bar->setFixedHeight(formattingBarHeight);
    auto *bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(0, 0, 0, 0);
    // The stretches on both sides center the toolbar in the bar.
    bar->addStretch(1);
    bar->addWidget(m_toolbar);
    bar->addStretch(1);
    column->addWidget(m_bar);
}

void NoteEditorPane::setMessage(const std::optional<FormMessage> &message)
{
    // A nullopt only hides the row; the old message stays in the banner until the next one
    // replaces it.
    if (message)
        m_banner->setMessage(*message);
    m_bannerRow->setVisible(message.has_value());
}

void NoteEditorPane::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppPalette::editorBackground);
    const QRect header = m_header->geometry();
    // QRect::bottom is the header's last pixel row, so this one-pixel line covers that row.
    p.fillRect(QRect(header.left(), header.bottom(), header.width(), 1), AppPalette::border);
    const QRect bar = m_bar->geometry();
    // The bar background is filled first, then its one-pixel top line is drawn over it.
    p.fillRect(bar, AppPalette::editorToolbarBackground);
    p.fillRect(QRect(bar.left(), bar.top(), bar.width(), 1), AppPalette::border);
}

} // namespace tavi::screens

#include "moc_NoteEditorPane.cpp"
