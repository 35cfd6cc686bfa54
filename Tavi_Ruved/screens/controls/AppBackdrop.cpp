/*
 * Renders the window backdrop into an image once per size and draws that cached image on every
 * paint. Each pixel's position along the top-left to bottom-right diagonal picks a colour from a
 * three-stop premultiplied wash running accent, clear, white. That colour is composited over the
 * base colour and offset by an ordered 4x4 dither before rounding to 8 bits.
 */
#include "Tavi_Ruved/screens/controls/AppBackdrop.h"

#include "Tavi_Ruved/screens/controls/AppPalette.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace tavi::screens {

namespace {

struct Rgba {
    double r, g, b, a;
};

// Premultiplied, as gradient stops are mixed: the fade through clear has no grey band.
Rgba premultiplied(const QColor &c, double alpha)
{
    return {c.redF() * alpha, c.greenF() * alpha, c.blueF() * alpha, alpha};
}

Rgba mix(const Rgba &x, const Rgba &y, double t)
{
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// Ordered-dither thresholds from 0 to 15, each used exactly once in the 4x4 block.
constexpr std::array<std::array<int, 4>, 4> bayer{{{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}};

} // namespace

QImage AppBackdrop::render(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    if (size.isEmpty())
        return img;
    const Rgba start = premultiplied(AppPalette::accent, 0.025);
    const Rgba middle{0, 0, 0, 0};
    const Rgba end = premultiplied(Qt::white, 0.18);
    const QColor base = AppPalette::backdropBase;
    const double w = size.width(), h = size.height();
    const double length2 = w * w + h * h;
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // t is the pixel centre projected onto the diagonal and divided by its squared length.
            // For the middle pixel of a 100x50 image at (49.5, 24.5): (4950 + 1225) / 12500 ≈
            // 0.49.
            const double t = std::clamp(((x + 0.5) * w + (y + 0.5) * h) / length2, 0.0, 1.0);
            const Rgba wash = t < 0.5 ? mix(start, middle, t * 2) : mix(middle, end, (t - 0.5) * 2);
            // The offset runs from -15/32 to +15/32 of one level and averages zero, so it changes
            // how values round without brightening the image.
            const double dither = (bayer[size_t(y & 3)][size_t(x & 3)] + 0.5) / 16.0 - 0.5;
            auto channel = [&](double washChannel, double baseChannel) {
                // Premultiplied source-over: the wash colour plus the base weighted by whatever
                // the wash leaves uncovered.
                const double v = (washChannel + baseChannel * (1 - wash.a)) * 255 + dither;
                return std::clamp(int(std::lround(v)), 0, 255);
            };
            line[x] = qRgb(channel(wash.r, base.redF()), channel(wash.g, base.greenF()), channel(wash.b, base.blueF()));
        }
    }
    return img;
}

void AppBackdrop::paintSurface(QPainter &painter)
{
    // The image is rendered again only when the widget's size differs from the cached one.
    if (m_cache.size() != size())
        m_cache = render(size());
    painter.drawImage(0, 0, m_cache);
}

} // namespace tavi::screens

#include "moc_AppBackdrop.cpp"
