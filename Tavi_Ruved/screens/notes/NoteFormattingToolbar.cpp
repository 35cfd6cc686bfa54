/*
 * Builds the formatting strip as one horizontal row: an "Aa" button whose drop-down menu offers
 * body and heading, then one glyph button each for bold, italic, bulleted and numbered lists.
 * Every menu action, button and installed shortcut ends in the same call, m_apply with a
 * NoteFormatStyle, so the owner decides what each style does. m_buttons records which glyph button
 * belongs to which style, so button() can hand one back. installShortcuts adds the list key
 * bindings on a widget the caller chooses. Apart from its child controls, the toolbar draws only
 * its own rounded background.
 */
#include "Tavi_Ruved/screens/notes/NoteFormattingToolbar.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/GlyphButton.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/controls/Semantic.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QToolButton>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// Draws the named symbol at Icon::symbolPx(13) in the label colour and wraps the image as a QIcon
// for a menu action.
QIcon menuIcon(const QString &symbol)
{
    return QIcon(QPixmap::fromImage(Icon::image(symbol, Icon::symbolPx(13), Semantic::label)));
}

} // namespace

NoteFormattingToolbar::NoteFormattingToolbar(Apply apply, QWidget *parent)
    : QWidget(parent),
      m_apply(std::move(apply)),
      m_headingMenu(new QToolButton)
{
    // Giving the layout `this` makes it the toolbar's layout; addWidget later reparents the
    // heading button, which is created here with no parent.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(2);

    m_headingMenu->setObjectName(u"headingMenu"_s);
    m_headingMenu->setText(u"Aa"_s);
    m_headingMenu->setFont(uiFont(13, QFont::Medium));
    m_headingMenu->setFixedSize(controlSide, controlSide);
    m_headingMenu->setAutoRaise(true);
    m_headingMenu->setFocusPolicy(Qt::NoFocus);
    // InstantPopup opens the menu on a plain press of the button, with no separate arrow area to
    // hit.
    m_headingMenu->setPopupMode(QToolButton::InstantPopup);
    // The stylesheet hides the menu indicator so only "Aa" shows, and colours the text with
    // Semantic::label written as #AARRGGBB.
    m_headingMenu->setStyleSheet(
        u"QToolButton{border:none;background:transparent;color:%1;}"
        "QToolButton::menu-indicator{image:none;width:0;}"_s.arg(Semantic::label.name(QColor::HexArgb)));
    // The menu is parented to the button, so it is destroyed along with it.
    auto *menu = new QMenu(m_headingMenu);
    // Using `this` as the connection context disconnects the lambda when the toolbar is destroyed,
    // so m_apply is never called afterwards.
    connect(menu->addAction(menuIcon(u"textformat"_s), tr("Body")), &QAction::triggered, this,
            [this] { m_apply(NoteFormatStyle::body); });
    connect(menu->addAction(menuIcon(u"textformat.size"_s), tr("Heading")), &QAction::triggered, this,
            [this] { m_apply(NoteFormatStyle::heading); });
    m_headingMenu->setMenu(menu);
    row->addWidget(m_headingMenu);

    struct Control {
        NoteFormatStyle style;
        QString symbol;
        QString tip;
    };
    const Control controls[] = {
        {NoteFormatStyle::bold, u"bold"_s, tr("Bold")},
        {NoteFormatStyle::italic, u"italic"_s, tr("Italic")},
        {NoteFormatStyle::bullet, u"list.bullet"_s, tr("Bulleted list (Ctrl+Shift+8)")},
        {NoteFormatStyle::numbered, u"list.number"_s, tr("Numbered list (Ctrl+Shift+7)")},
    };
    for (const Control &control : controls) {
        auto *button = new GlyphButton(control.symbol, 14, Semantic::label);
        button->setFixedSize(controlSide, controlSide);
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolTip(control.tip);
        // The style is copied out so the lambda keeps its own value; the controls array lives only
        // as long as this constructor.
        const NoteFormatStyle style = control.style;
        connect(button, &QAbstractButton::clicked, this, [this, style] { m_apply(style); });
        row->addWidget(button);
        // Only the four glyph buttons go into m_buttons; the heading menu does not, so
        // button(body) and button(heading) return nullptr.
        m_buttons.append({style, button});
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Linear search over the four glyph buttons, returning nullptr for any style that has no glyph
// button.
QWidget *NoteFormattingToolbar::button(NoteFormatStyle style) const
{
    for (const auto &[s, w] : m_buttons) {
        if (s == style)
            return w;
    }
    return nullptr;
}

// Each call creates two new QShortcut objects owned by `scope`, one for the bulleted list and one
// for the numbered list, and they live as long as `scope` does.
void NoteFormattingToolbar::installShortcuts(QWidget *scope)
{
    const QPair<NoteFormatStyle, QList<QKeySequence>> bindings[] = {
        {NoteFormatStyle::bullet,
         {QKeySequence(u"Ctrl+Shift+8"_s), QKeySequence(u"Ctrl+*"_s), QKeySequence(u"Ctrl+Shift+*"_s)}},
        {NoteFormatStyle::numbered,
         {QKeySequence(u"Ctrl+Shift+7"_s), QKeySequence(u"Ctrl+&"_s), QKeySequence(u"Ctrl+Shift+&"_s)}},
    };
    for (const auto &[style, keys] : bindings) {
        // One shortcut for all the forms: a press that matches two of them is reported as
        // ambiguous between forms of the same command, which still applies it once.
        auto *shortcut = new QShortcut(scope);
        shortcut->setKeys(keys);
        // WidgetWithChildrenShortcut fires only while the focus is in `scope` or one of its
        // descendants.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        const NoteFormatStyle s = style;
        connect(shortcut, &QShortcut::activated, this, [this, s] { m_apply(s); });
        connect(shortcut, &QShortcut::activatedAmbiguously, this, [this, s] { m_apply(s); });
    }
}

// Fills the whole widget with a radius-8 rounded rectangle; the child buttons paint over it.
void NoteFormattingToolbar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    fillRounded(p, rect(), 8, AppPalette::subtleFill);
}

} // namespace tavi::screens

#include "moc_NoteFormattingToolbar.cpp"
