/*
 * Renders the form controls on test pages and checks their geometry, pixel colours and signals.
 * init switches the button press animation off before each test, so a press or release settles at
 * once; one test switches it back on to watch the easing. Expected colours are built by
 * compositing with over, and each grab is saved with saveGrab for inspection.
 */
#include "Tavi_Ruved/screens/controls/AppBackdrop.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/IconTile.h"
#include "Tavi_Ruved/screens/controls/LabeledInput.h"
#include "Tavi_Ruved/screens/controls/MessageBanner.h"
#include "Tavi_Ruved/screens/controls/PrimaryButton.h"
#include "Tavi_Ruved/screens/controls/SegmentedControl.h"
#include "Tavi_Ruved/screens/controls/SettingsCard.h"
#include "Tavi_Ruved/screens/controls/SettingsRow.h"
#include "Tavi_Ruved/screens/controls/SurfaceHost.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"
#include "Tavi_Ruved/screens/testsupport/TestPage.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSignalSpy>
#include <QVBoxLayout>

using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// Columns of a pixel row above the text that carry the button's fill, not page or shadow.
int filledWidth(const QImage &img, const QRect &area)
{
    // Samples the row 8 px below the area's top, from 4 px left of it to 4 px right, counting
    // pixels whose green channel is below 200. A 300 px button at rest counts 300 and a pressed
    // one about 295.5.
    int n = 0;
    const int y = area.top() + 8;
    for (int x = area.left() - 4; x <= area.right() + 4; ++x)
        n += img.pixelColor(x, y).green() < 200 ? 1 : 0;
    return n;
}

} // namespace

class TestScreensFormControls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test function, so re-enabling animation in one test does not carry into
    // the next.
    void init() { PrimaryButton::setAnimationsEnabled(false); }

    void messagesDifferWhenOnlyTheirKindDiffers()
    {
        // Same text with a different kind must compare unequal.
        QVERIFY((FormMessage{u"x"_s, true}) != (FormMessage{u"x"_s, false}));
        QVERIFY((FormMessage{u"x"_s, true}) == (FormMessage{u"x"_s, true}));
    }

    // The rows vary only the pixel size of the line edit's font; the field height is expected to
    // stay the same.
    void theInputFieldIs42HighWhateverItsFont_data()
    {
        QTest::addColumn<int>("fontPx");
        QTest::newRow("a small font") << 9;
        QTest::newRow("the body font") << 13;
        QTest::newRow("a font taller than the frame") << 40;
    }

    void theInputFieldIs42HighWhateverItsFont()
    {
        QFETCH(int, fontPx);
        TestPage page(12);
        auto *edit = new QLineEdit(u"you@example.com"_s);
        QFont f = edit->font();
        f.setPixelSize(fontPx);
        edit->setFont(f);
        auto *input = new LabeledInput(u"Email"_s, edit);
        page.layout->addWidget(input);
        page.layout->addStretch();
        saveGrab(show(page, {360, 140}), u"input"_s);
        // Besides the fixed frame height, there must be a 6 px gap; geometry().bottom() is
        // inclusive, hence the −1.
        QCOMPARE(input->fieldFrame()->height(), LabeledInput::fieldHeight);
        QCOMPARE(input->titleLabel()->text(), u"Email"_s);
        QCOMPARE(input->fieldFrame()->y() - input->titleLabel()->geometry().bottom() - 1, 6);
    }

    void aLongBannerGrowsAndShowsItsLastWord()
    {
        TestPage page(12);
        page.layout->setContentsMargins(0, 0, 0, 0);
        // Ten repetitions and a final marker word force many wrapped lines; the checks confirm the
        // banner grew past four lines and the label got its full heightForWidth, so the last word
        // is not clipped.
        const QString text = QString(u"The document database refused the write. "_s).repeated(10) + u"LASTWORD"_s;
        auto *banner = new MessageBanner({text, true});
        page.layout->addWidget(banner);
        page.layout->addStretch();
        saveGrab(show(page, {300, 400}), u"long-banner"_s);
        QLabel *label = banner->textLabel();
        QVERIFY(banner->height() > 4 * QFontMetrics(label->font()).height());
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        QCOMPARE(label->text(), text);
    }

    void anEmptyBannerIsStillATintedStripWithItsIcon()
    {
        TestPage page(12);
        page.layout->setContentsMargins(0, 0, 0, 0);
        auto *banner = new MessageBanner({QString(), false});
        page.layout->addWidget(banner);
        page.layout->addStretch();
        const QImage img = show(page, {300, 100});
        saveGrab(img, u"empty-banner"_s);
        // With no text, the icon still sits at the padding corner and sets the banner's minimum
        // height. The colour literal has the same components as Semantic::systemGreen, checked at
        // a pixel near the top-right.
        QCOMPARE(banner->iconView()->geometry().topLeft(), QPoint(10, 10));
        QVERIFY(banner->height() >= 2 * MessageBanner::padding + banner->iconView()->height());
        TAVI_COMPARE_COLOR(img.pixelColor(banner->width() - 12, 5),
                           over(AppPalette::withAlpha(QColor::fromRgbF(0.157f, 0.804f, 0.255f), 0.09), Qt::white));
    }

    void aSettingsRowIsAtLeast56HighAndKeepsItsGap()
    {
        TestPage page(12);
        // A row with a null accessory takes the 56 px minimum. The 260 px accessory in a 380 px
        // page must still leave the gap, and the card's tile must come out 28 by 28.
        auto *tiny = new SettingsRow(u"A"_s, nullptr);
        auto *wideAccessory = new QWidget;
        wideAccessory->setMinimumWidth(260);
        auto *wide = new SettingsRow(u"Microphone"_s, wideAccessory);
        auto *card = new SettingsCard(u"Audio"_s, u"mic"_s);
        card->bodyLayout()->addWidget(tiny);
        card->bodyLayout()->addWidget(wide);
        page.layout->addWidget(card);
        page.layout->addStretch();
        saveGrab(show(page, {380, 260}), u"settings-card"_s);
        QCOMPARE(tiny->height(), SettingsRow::minimumRowHeight);
        QVERIFY(wideAccessory->x() - wide->leading()->geometry().right() - 1 >= SettingsRow::minimumGap);
        QCOMPARE(card->tile()->size(), QSize(28, 28));
    }

    void aPressedButtonShrinksAndFadesThenComesBack()
    {
        TestPage page(12);
        auto *button = new PrimaryButton(u"Add"_s, true);
        // The fixed 300 px width gives filledWidth a known full count; the short label keeps the
        // compact height at its 34 px floor.
        button->setFixedWidth(300);
        page.layout->addWidget(button, 0, Qt::AlignLeft);
        page.layout->addStretch();
        const QImage rest = show(page, {360, 100});
        const QRect area = button->geometry();
        QCOMPARE(area.height(), 34);

        QTest::mousePress(button, Qt::LeftButton);
        // With animations off, pressProgress reaches 1 within the press itself.
        QCOMPARE(button->pressProgress(), 1.0);
        const QImage pressed = grab(page);
        saveGrab(rest, u"rest"_s);
        saveGrab(pressed, u"pressed"_s);
        QCOMPARE(filledWidth(rest, area), 300);
        const int shrunk = filledWidth(pressed, area);
        // 300 × 0.985 = 295.5, so 294 to 297 allows for antialiased edges.
        QVERIFY2(shrunk >= 294 && shrunk <= 297, qPrintable(QString::number(shrunk)));
        // 92 % opacity over the page and the pressed shadow beneath.
        const QPoint centre(area.left() + 60, area.center().y());
        // Beneath the fill at full press lies the accent at 0.08 alpha, the pressed shadow's
        // strength, over the white page.
        const QColor beneath = over(AppPalette::withAlpha(AppPalette::accent, 0.08), Qt::white);
        TAVI_COMPARE_COLOR(pressed.pixelColor(centre),
                           over(AppPalette::withAlpha(rest.pixelColor(centre), 0.92), beneath));

        QTest::mouseRelease(button, Qt::LeftButton);
        // Release returns progress to 0 and the rest shadow, so the whole grab must match the rest
        // image exactly.
        QCOMPARE(grab(page), rest);
    }

    void theAnimatedPressEasesToTheEnd()
    {
        // init turned animation off; QTRY_COMPARE spins the event loop until the 120 ms run lands
        // exactly on its end values.
        PrimaryButton::setAnimationsEnabled(true);
        TestPage page(12);
        auto *button = new PrimaryButton(u"Add"_s, true);
        page.layout->addWidget(button, 0, Qt::AlignLeft);
        show(page, {200, 80});
        QTest::mousePress(button, Qt::LeftButton);
        QTRY_COMPARE(button->pressProgress(), 1.0);
        QTest::mouseRelease(button, Qt::LeftButton);
        QTRY_COMPARE(button->pressProgress(), 0.0);
    }

    void aDisabledButtonLooksEnabled_data()
    {
        QTest::addColumn<bool>("compact");
        QTest::newRow("compact") << true;
        QTest::newRow("regular") << false;
    }

    void aDisabledButtonLooksEnabled()
    {
        QFETCH(bool, compact);
        TestPage page(12);
        auto *button = new PrimaryButton(u"Sign In"_s, compact);
        page.layout->addWidget(button, 0, Qt::AlignLeft);
        page.layout->addStretch();
        const QImage enabled = show(page, {240, 100});
        button->setEnabled(false);
        // Disabling must leave every pixel unchanged. A regular button's height must equal the
        // font height, since its size hint has no padding and its minimum hint is the same.
        QCOMPARE(grab(page), enabled);
        if (!compact)
            QCOMPARE(button->height(), QFontMetrics(button->font()).height());
    }

    void theBackdropFadesThroughClearWithoutAGreyBand()
    {
        AppBackdrop backdrop;
        const QImage img = show(backdrop, {400, 400});
        saveGrab(img, u"backdrop"_s);
        // Three sample points: plain base at the centre, white at 0.09 over the base at (300,
        // 300), and the accent at 0.025 over the base at the top-left corner.
        TAVI_COMPARE_COLOR(img.pixelColor(200, 200), AppPalette::backdropBase);
        TAVI_COMPARE_COLOR(img.pixelColor(300, 300),
                           over(AppPalette::withAlpha(Qt::white, 0.09), AppPalette::backdropBase));
        TAVI_COMPARE_COLOR(img.pixelColor(0, 0),
                           over(AppPalette::withAlpha(AppPalette::accent, 0.025), AppPalette::backdropBase));
    }

    void theSegmentedControlReportsOnlyTheUsersChoice()
    {
        TestPage page(12);
        // setCurrentIndex must stay silent, while a click on segment 2 emits once. The fill check
        // samples 3 px inside the chosen cell's corner, which lies within its 5 px rounding, after
        // translating the rect into page coordinates.
        auto *segments = new SegmentedControl({u"Casual"_s, u"Normal"_s, u"Formal"_s});
        page.layout->addWidget(segments, 0, Qt::AlignLeft);
        page.layout->addStretch();
        show(page, {360, 80});
        QSignalSpy activated(segments, &SegmentedControl::activated);
        segments->setCurrentIndex(1);
        QCOMPARE(activated.size(), 0);
        QTest::mouseClick(segments, Qt::LeftButton, {}, segments->segmentRect(2).center());
        QCOMPARE(segments->currentIndex(), 2);
        QCOMPARE(activated.size(), 1);
        const QImage img = grab(page);
        saveGrab(img, u"segments"_s);
        const QRect chosen = segments->segmentRect(2).translated(segments->pos());
        TAVI_COMPARE_COLOR(img.pixelColor(chosen.left() + 3, chosen.top() + 3), AppPalette::pickerTint);
    }
};

// TAVI_SCREEN_TEST_MAIN provides the entry point for this test class.
TAVI_SCREEN_TEST_MAIN(TestScreensFormControls)
#include "tst_screens_form_controls.moc"
