/*
 * Pins the shared look of the screens and checks it by rendering: the palette tokens, the bundled
 * font faces, glyph coverage for arrows and dashes, the empty card's size, border and shadow, icon
 * tinting and the accent gradient. The card tests build a CardStage, grab it through show() and
 * read three pixels through sampleCard. Expected colours are composed with over() from palette
 * values rather than written as fixed pixels. The dark-palette test puts lightPalette() back
 * before it compares anything, so a failing comparison still leaves the light palette for the
 * tests that follow.
 */
#include "Tavi_Ruved/screens/controls/AppLook.h"
#include "Tavi_Ruved/screens/controls/AppPalette.h"
#include "Tavi_Ruved/screens/controls/Card.h"
#include "Tavi_Ruved/screens/controls/Fonts.h"
#include "Tavi_Ruved/screens/controls/Icon.h"
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"

#include <QFontInfo>
#include <QPainter>
#include <QRawFont>
#include <QVBoxLayout>

using namespace tavi::screens;
using namespace tavi::screens::testing;
using namespace Qt::StringLiterals;

namespace {

// A plain backdrop with one empty card on it, 20 in from the edges.
class CardStage : public SurfaceHost {
public:
    // The 20 margins put the card at x = 20, so in a 400-wide grab it is 360 wide; the trailing
    // stretch keeps the card at its own height at the top instead of filling the 140 height.
    CardStage()
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(card);
        layout->addStretch();
    }
    // Initialised before the constructor body runs, so the card exists when the layout adds it.
    Card *card = new Card;

protected:
    // A known backdrop colour is what lets the samples beside and below the card be compared with
    // over().
    void paintSurface(QPainter &p) override { p.fillRect(rect(), AppPalette::backdropBase); }
};

// Card geometry in stage coordinates, plus the colours at its centre, on its outermost left
// column, and 6 px below its bottom edge, where a shadow should darken the backdrop.
struct CardSamples {
    QRect card;
    QColor centre;
    QColor leftEdge;
    QColor belowCard;
};

CardSamples sampleCard()
{
    CardStage stage;
    const QImage img = show(stage, {400, 140});
    saveGrab(img, u"card"_s);
    const QRect r = stage.card->geometry();
    return {r, img.pixelColor(r.center()), img.pixelColor(r.left(), r.center().y()),
            img.pixelColor(r.center().x(), r.bottom() + 6)};
}

} // namespace

class TestScreensLook : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A design-token pin, not coverage: it holds the palette's values still so that changing
    // one is a decision. What the user sees is shown by the rendering tests below.
    void designTokensPinOneAccentAndItsTwoSelectionStrengths()
    {
        QCOMPARE(AppPalette::pickerTint, AppPalette::accent);
        QCOMPARE(AppPalette::noteRowSelection.rgb(), AppPalette::accent.rgb());
        QCOMPARE(AppPalette::sidebarSelection.rgb(), AppPalette::accent.rgb());
        // Alpha is scaled by 1000 and rounded, so noteRowSelection must be 0.085 and
        // sidebarSelection 0.095 to within 0.0005.
        QCOMPARE(qRound(AppPalette::noteRowSelection.alphaF() * 1000), 85);
        QCOMPARE(qRound(AppPalette::sidebarSelection.alphaF() * 1000), 95);
        // Compares addresses, so the two names must refer to one object, not merely to equal
        // colours.
        QCOMPARE(&AppPalette::mutedInk, &AppPalette::secondaryInk);
        QCOMPARE(AppPalette::accent.name(), u"#6b54f0"_s);
        QCOMPARE(AppPalette::ink.name(), u"#1b1a20"_s);
    }

    void textIsSetInTheBundledFacesAtPixelSizes()
    {
        const QFont body = uiFont(13, QFont::Medium);
        QCOMPARE(body.pixelSize(), 13);
        // QFontInfo reports the face actually resolved, so this fails if a substitute is used in
        // place of the bundled face.
        QCOMPARE(QFontInfo(body).family(), u"Inter"_s);
        QCOMPARE(QFontInfo(body).pixelSize(), 13);
        const QFont title = uiFont(28, QFont::Bold, true, -0.6);
        QCOMPARE(QFontInfo(title).family(), u"Quicksand"_s);
        // -0.6 px is -38.4 sixty-fourths, stored as -38, that is -0.59375; the 0.02 tolerance
        // absorbs that 0.00625 difference.
        QVERIFY(qAbs(title.letterSpacing() + 0.6) < 0.02); // kept in 1/64 px
        QCOMPARE(QApplication::font().family(), u"Inter"_s);
    }

    void arrowsAndDashesHaveAGlyphInTheFaceOrItsFallback()
    {
        const QRawFont inter = QRawFont::fromFont(uiFont(13));
        const QRawFont fallback = QRawFont::fromFont(QFont(u"DejaVu Sans"_s));
        // Each character must exist in Inter or in the fallback face; the failure message names
        // the character that is missing from both.
        for (const QChar c : u"←→↓↑…—"_s)
            QVERIFY2(inter.supportsCharacter(c) || fallback.supportsCharacter(c), qPrintable(QString(c)));
    }

    void anEmptyCardIs34HighAcrossTheWidthWithBorderAndShadow()
    {
        const CardSamples s = sampleCard();
        QCOMPARE(s.card.height(), 34);
        // 400 minus two 20 margins gives 360.
        QCOMPARE(s.card.width(), 360);
        TAVI_COMPARE_COLOR(s.centre, over(AppPalette::cardFill, AppPalette::backdropBase));
        // The 0.8 border covers 0.8 of the outermost pixel column.
        const QColor fill = over(AppPalette::cardFill, AppPalette::backdropBase);
        // A 7% black border covering 0.8 of the column leaves an effective alpha of 0.056 over the
        // card fill.
        TAVI_COMPARE_COLOR(s.leftEdge, over(AppPalette::withAlpha(Qt::black, 0.07 * 0.8), fill));
        // A red channel at least 3 below the backdrop's shows that a shadow reaches 6 px below the
        // card.
        QVERIFY2(s.belowCard.red() < AppPalette::backdropBase.red() - 2, qPrintable(describe(s.belowCard)));
    }

    void aDarkDesktopPaletteDoesNotReachTheCard()
    {
        const CardSamples light = sampleCard();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Base, Qt::black);
        QApplication::setPalette(dark);
        const CardSamples darkSamples = sampleCard();
        // Restored before the comparisons, so a failure does not leave the dark palette set for
        // later tests.
        QApplication::setPalette(lightPalette());
        QCOMPARE(darkSamples.centre, light.centre);
        QCOMPARE(darkSamples.leftEdge, light.leftEdge);
        QCOMPARE(darkSamples.belowCard, light.belowCard);
    }

    void iconsAreTintedAndAnUnknownNameDrawsNothing()
    {
        const QImage check = Icon::image(u"checkmark.circle.fill"_s, 24, AppPalette::accent);
        QCOMPARE(check.size(), QSize(24, 24));
        // Inside the filled circle, left of the check mark.
        TAVI_COMPARE_COLOR(check.pixelColor(4, 12), AppPalette::accent);
        // Pixels outside the circle stay fully transparent rather than being filled with the tint.
        TAVI_COMPARE_COLOR(check.pixelColor(0, 0), QColor(0, 0, 0, 0));
        QVERIFY(Icon::image(u"no.such.symbol"_s, 24, AppPalette::accent).isNull());
        QVERIFY(!Icon::exists(u"no.such.symbol"_s));

        // Painting an unknown name on white must leave the canvas untouched.
        QImage canvas(30, 30, QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        QPainter p(&canvas);
        Icon::paint(p, canvas.rect(), u"no.such.symbol"_s, 24, Qt::black);
        p.end();
        QCOMPARE(canvas.pixelColor(15, 15), QColor(Qt::white));
    }

    void theAccentGradientRunsCornerToCorner()
    {
        QImage img(200, 50, QImage::Format_ARGB32);
        QPainter p(&img);
        p.fillRect(img.rect(), AppPalette::accentGradient(img.rect()));
        p.end();
        TAVI_COMPARE_COLOR(img.pixelColor(0, 0), AppPalette::accent);
        TAVI_COMPARE_COLOR(img.pixelColor(199, 49), AppPalette::accentDeep);
        // Integer per-channel average of the two stops, expected near the centre of the 200 by 50
        // image.
        const QColor mid((AppPalette::accent.red() + AppPalette::accentDeep.red()) / 2,
                         (AppPalette::accent.green() + AppPalette::accentDeep.green()) / 2,
                         (AppPalette::accent.blue() + AppPalette::accentDeep.blue()) / 2);
        TAVI_COMPARE_COLOR(img.pixelColor(100, 25), mid);
    }
};

TAVI_SCREEN_TEST_MAIN(TestScreensLook)
#include "tst_screens_look.moc"
