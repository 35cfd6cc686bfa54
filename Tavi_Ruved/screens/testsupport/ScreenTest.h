#pragma once

// Widget tests of the screens: offscreen, device pixel ratio 1, the bundled faces, and the
// light look the app uses. Pixels are compared with the colour the test composes itself,
// within a small tolerance, never with stored images.

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QString>
#include <QTest>

namespace tavi::screens::testing {

// Before the application object exists.
void prepareScreenEnvironment();
// After it exists.
void prepareScreenLook();

// `top` painted over the opaque `bottom`, as 8-bit channels.
QColor over(const QColor &top, const QColor &bottom);
// Each channel within tolerance.
bool closeTo(const QColor &actual, const QColor &expected, int tolerance = 2);
QString describe(const QColor &color);

// Shows the widget at its size (top level), waits for it to be drawn and grabs it.
QImage show(QWidget &widget, QSize size);
QImage grab(QWidget &widget);
// Every text the widget and its visible children show or name: labels, buttons, field
// placeholders and accessible names.
QStringList shownTexts(const QWidget &root);
// The words of another platform that a Linux user must not meet: its name, its
// settings, its programs.
bool namesAnotherPlatform(const QString &text);

// Keeps a grab in the build tree for people to look at: <grabs dir>/<test>/<name>.png.
QString saveGrab(const QImage &image, const QString &name);

} // namespace tavi::screens::testing

#define TAVI_COMPARE_COLOR(actual, expected)                                                                           \
    do {                                                                                                               \
        const QColor taviActual_ = (actual);                                                                           \
        const QColor taviExpected_ = (expected);                                                                       \
        if (!tavi::screens::testing::closeTo(taviActual_, taviExpected_))                                              \
            QFAIL(qPrintable(QStringLiteral("colour %1, expected %2")                                                  \
                                 .arg(tavi::screens::testing::describe(taviActual_),                                   \
                                      tavi::screens::testing::describe(taviExpected_))));                              \
    } while (false)

#define TAVI_SCREEN_TEST_MAIN(TestObject)                                                                              \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        tavi::screens::testing::prepareScreenEnvironment();                                                            \
        QApplication app(argc, argv);                                                                                  \
        tavi::screens::testing::prepareScreenLook();                                                                   \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
