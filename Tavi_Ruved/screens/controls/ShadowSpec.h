#pragma once

#include <QColor>
#include <QMetaType>
#include <QPointF>

class QWidget;

namespace tavi::screens {

// A soft shadow a widget casts, painted by the nearest SurfaceHost around it. `blur` is
// the spread radius (the Gaussian's sigma is half of it); `scale` shrinks the casting
// shape about its centre, as a pressed button does.
struct ShadowSpec {
    QColor color;
    qreal blur = 0;
    QPointF offset;
    qreal cornerRadius = 0;
    qreal scale = 1;

    bool operator==(const ShadowSpec &) const = default;
};

// Attaches (or replaces) the shadow and asks the host to repaint.
void setShadow(QWidget *widget, const ShadowSpec &shadow);
void clearShadow(QWidget *widget);
// The widget's shadow, if it casts one.
bool shadowOf(const QWidget *widget, ShadowSpec *out);

} // namespace tavi::screens

Q_DECLARE_METATYPE(tavi::screens::ShadowSpec)
