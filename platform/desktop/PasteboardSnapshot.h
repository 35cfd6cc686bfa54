#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tavi::desktop {

// Everything the clipboard held at one moment: each format it offered, in its order,
// with the bytes that could be read. A format whose bytes could not be read is left
// out rather than restored empty. No formats: the clipboard was empty.
struct PasteboardSnapshot {
    struct Format {
        QString mimeType;
        QByteArray data;
        friend bool operator==(const Format &, const Format &) = default;
    };

    QList<Format> formats;

    bool isEmpty() const { return formats.isEmpty(); }

    friend bool operator==(const PasteboardSnapshot &, const PasteboardSnapshot &) = default;
};

} // namespace tavi::desktop
