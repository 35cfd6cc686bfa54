/*
 * Helpers shared by the widget tests. They fix a scale-1 offscreen environment, compose and
 * compare 8-bit colours, collect the texts a widget shows, show and grab widgets, and save grabs
 * as PNG files under the build's grabs directory. prepareScreenEnvironment only works before
 * QApplication is created, because Qt reads these variables at start-up. prepareScreenLook must
 * run after the application exists.
 */
#include "Tavi_Ruved/screens/testsupport/ScreenTest.h"

#include "Tavi_Ruved/screens/controls/AppLook.h"
#include "Tavi_Ruved/screens/controls/ElidedLabel.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QWidget>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace tavi::screens::testing {

void prepareScreenEnvironment()
{
    // Forces a device pixel ratio of 1, so widget coordinates map one to one onto grabbed pixels.
    qputenv("QT_SCALE_FACTOR", "1");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0");
    // An existing platform choice is kept, so a test can still be run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

void prepareScreenLook()
{
    applyAppLook();
}

QColor over(const QColor &top, const QColor &bottom)
{
    const qreal a = top.alphaF();
    // Straight alpha blend per channel, rounded to the nearest integer. For example, top red 200
    // at alpha 0.5 over bottom red 100 gives lround(100 + 50) = 150. The result is always opaque,
    // and the alpha of bottom is ignored.
    auto mix = [a](int t, int b) { return int(std::lround(t * a + b * (1 - a))); };
    return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

bool closeTo(const QColor &actual, const QColor &expected, int tolerance)
{
    // Alpha is compared too. An expected colour from over() is opaque, so it only matches opaque
    // pixels.
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance &&
           std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

QString describe(const QColor &color)
{
    return u"rgba(%1,%2,%3,%4)"_s.arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}

QStringList shownTexts(const QWidget &root)
{
    QStringList texts;
    const auto add = [&texts](const QString &text) {
        if (!text.isEmpty())
            texts.append(text);
    };
    // The root is always included, even if hidden. A child counts only if it would be visible
    // whenever the root is shown.
    QList<const QWidget *> widgets{&root};
    for (const QWidget *child : root.findChildren<QWidget *>())
        widgets.append(child);
    for (const QWidget *widget : std::as_const(widgets)) {
        if (widget != &root && !widget->isVisibleTo(&root))
            continue;
        add(widget->accessibleName());
        add(widget->toolTip());
        // A widget may match several of these casts, and texts are not deduplicated, so the same
        // string can appear more than once. Empty strings are skipped by add.
        if (const auto *label = qobject_cast<const QLabel *>(widget))
            add(label->text());
        if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
            add(button->text());
        if (const auto *field = qobject_cast<const QLineEdit *>(widget))
            add(field->placeholderText());
        if (const auto *line = qobject_cast<const ElidedLabel *>(widget))
            add(line->text());
    }
    return texts;
}

bool namesAnotherPlatform(const QString &text)
{
    // Static, so the pattern is compiled once. \b stops "Mac" from matching inside longer words
    // such as "Machine".
    static const QRegularExpression words(uR"(\bMac\b|macOS|System Settings|System Preferences|Safari|Finder)"_s);
    return words.match(text).hasMatch();
}

QImage grab(QWidget &widget)
{
    // Converted to ARGB32, so pixelColor reads the same format whatever backing store produced the
    // pixmap.
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage show(QWidget &widget, QSize size)
{
    widget.resize(size);
    widget.show();
    // If the window isn't exposed in time, the caller gets a null image instead of a grab.
    if (!QTest::qWaitForWindowExposed(&widget))
        return {};
    return grab(widget);
}

QString saveGrab(const QImage &image, const QString &name)
{
    const QString test = QString::fromUtf8(QTest::currentTestFunction() ? QTest::currentTestFunction() : "grab");
    const QString row = QString::fromUtf8(QTest::currentDataTag() ? QTest::currentDataTag() : "");
    QDir dir(QStringLiteral(TAVI_SCREEN_GRABS_DIR));
    const QString program = QCoreApplication::applicationName();
    dir.mkpath(program);
    // Joins the test function, the data tag if there is one, and the name with '-'. Each run of
    // other characters then becomes '_'. For test f, row "a wide window" and name x, the file is
    // f-a_wide_window-x.png, in a folder named after the application.
    QString file = test + (row.isEmpty() ? QString() : u"-"_s + row) + u"-"_s + name;
    file.replace(QRegularExpression(u"[^A-Za-z0-9_.-]+"_s), u"_"_s);
    const QString path = dir.filePath(program + u"/"_s + file + u".png"_s);
    image.save(path);
    return path;
}

} // namespace tavi::screens::testing
