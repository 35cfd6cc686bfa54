/*
 * Keeps each widget's ShadowSpec as a dynamic property and paints the shadows from the enclosing
 * SurfaceHost. setShadow and clearShadow write that property and repaint the parent's window. A
 * host's paintEvent draws its own surface, then walks its descendants depth-first and draws a
 * cached blurred image for every visible one that casts a shadow; it stops descending at a nested
 * host, which paints its own subtree. Each image is made by rasterising the rounded shape into an
 * alpha mask, running three box-blur passes in each direction, and tinting the result with the
 * colour.
 */
#include "Tavi_Ruved/screens/controls/SurfaceHost.h"

#include "Tavi_Ruved/screens/controls/ShadowSpec.h"
#include "Tavi_Ruved/screens/controls/Shapes.h"

#include <QCache>
#include <QPainter>
#include <QVariant>

#include <cmath>
#include <vector>

namespace tavi::screens {

namespace {

// Name of the dynamic property on the casting widget that holds its ShadowSpec.
constexpr const char *shadowProperty = "taviShadow";

// Three box blurs in a row come within a few percent of a Gaussian.
void boxBlurPass(uchar *data, int width, int height, qsizetype stride, int radius, bool horizontal)
{
    // Slides a running sum of 2·radius+1 samples along each row or column. Samples past the edge
    // count as 0, which is why the mask needs margin around the shape. For example, radius 1 over
    // 0, 255, 0 sets the middle to (255 + 1) / 3 = 85, since adding window / 2 rounds to nearest.
    if (radius <= 0)
        return;
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    // The line is copied first because writing in place would feed already-blurred values back
    // into the sum.
    std::vector<int> line(static_cast<size_t>(length));
    const int window = 2 * radius + 1;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> uchar & { return horizontal ? data[l * stride + i] : data[i * stride + l]; };
        for (int i = 0; i < length; ++i)
            line[size_t(i)] = at(i);
        int sum = 0;
        // The sum starts as the window centred on index 0, with the missing left half counted as
        // 0.
        for (int i = -radius; i <= radius; ++i)
            sum += (i >= 0 && i < length) ? line[size_t(i)] : 0;
        for (int i = 0; i < length; ++i) {
            at(i) = uchar((sum + window / 2) / window);
            // After writing index i, the sample leaving the window is dropped and the one entering
            // is added, ready for i + 1.
            const int out = i - radius;
            const int in = i + radius + 1;
            if (out >= 0)
                sum -= line[size_t(out)];
            if (in < length)
                sum += line[size_t(in)];
        }
    }
}

QCache<QString, QImage> &cache()
{
    // Each insert uses the default cost of 1, so at most 64 images are kept; QCache owns them and
    // may evict any one.
    static QCache<QString, QImage> images(64);
    return images;
}

} // namespace

void setShadow(QWidget *widget, const ShadowSpec &shadow)
{
    ShadowSpec old;
    // Re-attaching an identical spec returns before any repaint, so animation frames that leave
    // the shadow unchanged cost nothing.
    if (shadowOf(widget, &old) && old == shadow)
        return;
    widget->setProperty(shadowProperty, QVariant::fromValue(shadow));
    // The shadow is painted by an ancestor host that can lie well outside the widget, so the whole
    // window is repainted. A widget without a parent triggers no repaint.
    if (QWidget *parent = widget->parentWidget())
        parent->window()->update();
}

void clearShadow(QWidget *widget)
{
    widget->setProperty(shadowProperty, QVariant());
    if (QWidget *parent = widget->parentWidget())
        parent->window()->update();
}

bool shadowOf(const QWidget *widget, ShadowSpec *out)
{
    const QVariant value = widget->property(shadowProperty);
    // After clearShadow the property is an invalid QVariant, which cannot convert, so false is
    // returned.
    if (!value.canConvert<ShadowSpec>())
        return false;
    *out = value.value<ShadowSpec>();
    // A fully transparent colour still fills out but counts as no shadow, so nothing is drawn for
    // it.
    return out->color.alpha() > 0;
}

int SurfaceHost::shadowMargin(qreal blur)
{
    // The shadow reaches 1.5 × blur, rounded up, plus 2 px of slack; for example, blur 9 gives 14
    // + 2 = 16.
    return int(std::ceil(blur * 1.5)) + 2;
}

QImage SurfaceHost::shadowImage(QSizeF shapeSize, qreal cornerRadius, qreal blur, const QColor &color)
{
    // The key contains every input that affects the pixels, with the colour as hexadecimal ARGB32.
    const QString key = QStringLiteral("%1x%2/%3/%4/%5")
                            .arg(shapeSize.width())
                            .arg(shapeSize.height())
                            .arg(cornerRadius)
                            .arg(blur)
                            .arg(color.rgba64().toArgb32(), 0, 16);
    if (QImage *hit = cache().object(key))
        return *hit;

    const int margin = shadowMargin(blur);
    // The mask is the shape plus the margin on every side; for example, a 300 by 34 shape with
    // blur 9 gives 332 by 66.
    QImage mask(int(std::ceil(shapeSize.width())) + 2 * margin, int(std::ceil(shapeSize.height())) + 2 * margin,
                QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter p(&mask);
        // The painter is scoped so it ends before the blur writes straight into the bits.
        fillRounded(p, QRectF(QPointF(margin, margin), shapeSize), cornerRadius, Qt::black);
    }
    // The box width that three passes need for a Gaussian of sigma blur / 2.
    const qreal sigma = blur / 2;
    // For example, blur 9 gives sigma 4.5, and (√82 − 1) / 2 ≈ 4.03 rounds to a box radius of 4.
    // Blur 3 gives (√10 − 1) / 2 ≈ 1.08, which rounds to 1.
    const int boxRadius = int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurPass(mask.bits(), mask.width(), mask.height(), mask.bytesPerLine(), boxRadius, true);
        boxBlurPass(mask.bits(), mask.width(), mask.height(), mask.bytesPerLine(), boxRadius, false);
    }
    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    // The whole image is filled with the colour, and DestinationIn then keeps it only in
    // proportion to the mask's alpha.
    tinted.fill(color);
    {
        QPainter p(&tinted);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, mask);
    }
    // The cache takes ownership of a copy, and the caller gets its own value.
    cache().insert(key, new QImage(tinted));
    return tinted;
}

void SurfaceHost::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Surface first, then shadows; Qt paints the children after this, so shadows sit above the
    // surface but beneath the widgets that cast them.
    paintSurface(painter);
    paintShadows(painter);
}

void SurfaceHost::paintSurface(QPainter &)
{
}

void SurfaceHost::paintShadows(QPainter &painter)
{
    // Pending widgets are kept on an explicit stack, so children are visited last-added first;
    // separate windows are skipped.
    std::vector<QWidget *> pending;
    for (QObject *child : children())
        if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
            pending.push_back(w);
    while (!pending.empty()) {
        QWidget *w = pending.back();
        pending.pop_back();
        // Skipping with continue also skips the widget's children, which cannot be visible either.
        if (!w->isVisibleTo(this))
            continue;
        ShadowSpec spec;
        if (shadowOf(w, &spec)) {
            // The widget's rect in host coordinates is shrunk about its centre and shifted by the
            // offset. For example, a 300 by 34 widget at scale 0.985 casts a 295.5 by 33.49 shape,
            // inset 2.25 and 0.255 on each side.
            const QRectF shape(w->mapTo(this, QPoint(0, 0)), QSizeF(w->size()));
            const QSizeF scaled = shape.size() * spec.scale;
            const QPointF topLeft = shape.center() - QPointF(scaled.width(), scaled.height()) / 2 + spec.offset;
            const int margin = shadowMargin(spec.blur);
            // The image includes the margin on every side, so it is drawn that far up and left of
            // the shape; the corner radius shrinks with the scale.
            painter.drawImage(topLeft - QPointF(margin, margin),
                              shadowImage(scaled, spec.cornerRadius * spec.scale, spec.blur, spec.color));
        }
        // A nested host's own shadow is drawn here, but its descendants are left to that host.
        if (qobject_cast<SurfaceHost *>(w))
            continue;
        for (QObject *child : w->children())
            if (auto *c = qobject_cast<QWidget *>(child); c && !c->isWindow())
                pending.push_back(c);
    }
}

} // namespace tavi::screens

#include "moc_SurfaceHost.cpp"
