/*
 * Maps the screens' symbol names to bundled SVG files and renders them as tinted square images.
 * image() finds the file and loads the SVG with currentColor made black. It renders the SVG at the
 * device pixel ratio, then recolours every drawn pixel to the tint. Results go into one shared
 * cache keyed by every input. paint() takes the ratio from the painter's device and draws the
 * image centred in a box, snapped to whole pixels. An unknown name or a size of zero or less gives
 * a null image, and nothing is drawn.
 */
#include "Tavi_Ruved/screens/controls/Icon.h"

#include <QCache>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

using namespace Qt::StringLiterals;

namespace tavi::screens {

namespace {

// A function-local static, so the table is built on first use. Each value is a path under :/icons
// without the .svg suffix, and two names can share one file, as both keyboard names do.
const QHash<QString, QString> &bundled()
{
    static const QHash<QString, QString> files{
        {u"arrow.right"_s, u"outline/arrow-right"_s},
        {u"trash"_s, u"outline/trash"_s},
        {u"chart.bar.xaxis"_s, u"outline/chart-bar"_s},
        {u"note.text"_s, u"outline/notes"_s},
        {u"square.and.pencil"_s, u"outline/edit"_s},
        {u"square.and.arrow.up"_s, u"outline/share-2"_s},
        {u"magnifyingglass"_s, u"outline/search"_s},
        {u"chevron.right"_s, u"outline/chevron-right"_s},
        {u"ellipsis"_s, u"outline/dots"_s},
        {u"bold"_s, u"outline/bold"_s},
        {u"italic"_s, u"outline/italic"_s},
        {u"list.bullet"_s, u"outline/list"_s},
        {u"list.number"_s, u"outline/list-numbers"_s},
        {u"textformat.size"_s, u"outline/text-size"_s},
        {u"stop.fill"_s, u"filled/player-stop"_s},
        {u"books.vertical"_s, u"outline/books"_s},
        {u"gearshape"_s, u"outline/settings"_s},
        {u"mic"_s, u"outline/microphone"_s},
        {u"mic.fill"_s, u"filled/microphone"_s},
        {u"accessibility"_s, u"outline/accessible"_s},
        {u"exclamationmark.circle.fill"_s, u"filled/alert-circle"_s},
        {u"checkmark.circle.fill"_s, u"filled/circle-check"_s},
        {u"arrow.down.circle.fill"_s, u"filled/circle-arrow-down"_s},
        {u"arrow.clockwise"_s, u"outline/rotate-clockwise"_s},
        {u"arrow.counterclockwise"_s, u"outline/rotate"_s},
        {u"macwindow"_s, u"outline/app-window"_s},
        {u"slider.horizontal.3"_s, u"outline/adjustments-horizontal"_s},
        {u"textformat"_s, u"outline/letter-case"_s},
        {u"person.crop.circle"_s, u"outline/user-circle"_s},
        {u"waveform"_s, u"outline/waveform"_s},
        {u"wand.and.stars"_s, u"outline/wand"_s},
        {u"keyboard.badge.ellipsis"_s, u"outline/keyboard"_s},
        {u"keyboard"_s, u"outline/keyboard"_s},
        {u"sparkles"_s, u"outline/sparkles"_s},
        {u"text.badge.plus"_s, u"outline/text-plus"_s},
        {u"character.book.closed"_s, u"outline/vocabulary"_s},
        {u"text.word.spacing"_s, u"outline/letter-spacing"_s},
        {u"command"_s, u"outline/command"_s},
        {u"text.cursor"_s, u"outline/cursor-text"_s},
        {u"apple.logo"_s, u"filled/brand-apple"_s},
        {u"google.logo"_s, u"outline/brand-google"_s},
    };
    return files;
}

QByteArray svgSource(const QString &file, Icon::Weight weight)
{
    QFile f(u":/icons/"_s + file + u".svg"_s);
    // An unreadable file returns an empty array, which the renderer then reports as invalid.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = f.readAll();
    // Black gives every stroke and fill an opaque colour, and the SourceIn fill later replaces
    // that colour with the tint.
    svg.replace("currentColor", "#000000");
    // The line icons are drawn on a 24-unit grid at width 2; a semibold symbol gets a
    // slightly heavier line.
    if (weight == Icon::Weight::semibold)
        svg.replace("stroke-width=\"2\"", "stroke-width=\"2.25\"");
    return svg;
}

} // namespace

int Icon::symbolPx(int fontPx)
{
    // Example: 13 gives 14.95, rounded to 15; 10 gives 11.5, rounded to 12.
    return int(std::lround(1.15 * fontPx));
}

bool Icon::exists(const QString &symbol)
{
    return bundled().contains(symbol);
}

QImage Icon::image(const QString &symbol, int glyphPx, const QColor &tint, Weight weight, qreal dpr)
{
    const auto file = bundled().constFind(symbol);
    if (file == bundled().constEnd() || glyphPx <= 0)
        return {};
    // Holds up to 256 images, each at cost 1, shared by every caller; beyond that, the least
    // recently used entries are dropped.
    static QCache<QString, QImage> images(256);
    const QString key =
        u"%1/%2/%3/%4/%5"_s.arg(symbol).arg(glyphPx).arg(tint.rgba64().toArgb32(), 0, 16).arg(int(weight)).arg(dpr);
    if (QImage *hit = images.object(key))
        return *hit;

    QSvgRenderer renderer(svgSource(*file, weight));
    if (!renderer.isValid())
        return {};
    // Example: a 15px glyph at ratio 2 gives a 30-pixel square; at ratio 1.5 it gives 22.5, which
    // rounds up to 23.
    const int side = int(std::ceil(glyphPx * dpr));
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        // The painter lives in its own block, so it is finished with the image before the ratio is
        // set and the image is copied.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(0, 0, side, side));
        // SourceIn keeps each pixel's coverage from the SVG and takes its colour from the tint, so
        // the shape carries the tint's colour and opacity.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(img.rect(), tint);
    }
    // With the ratio set, the image measures glyphPx logical pixels, so drawing it into a glyphPx
    // box uses its full resolution.
    img.setDevicePixelRatio(dpr);
    // The cache takes ownership of the heap copy; the caller gets its own image value.
    images.insert(key, new QImage(img));
    return img;
}

void Icon::paint(QPainter &painter, const QRectF &box, const QString &symbol, int glyphPx, const QColor &tint,
                 Weight weight)
{
    // A painter with no device falls back to a ratio of 1.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage img = image(symbol, glyphPx, tint, weight, dpr);
    if (img.isNull())
        return;
    // The top-left corner is rounded to whole pixels so the glyph lines up with the pixel grid.
    // Example: a 14px glyph in a 32-pixel box starts at 9.
    const QPointF topLeft(std::round(box.center().x() - glyphPx / 2.0), std::round(box.center().y() - glyphPx / 2.0));
    painter.drawImage(QRectF(topLeft, QSizeF(glyphPx, glyphPx)), img);
}

} // namespace tavi::screens
