#pragma once

#include "platform/desktop/Pasteboard.h"

#include <QMimeData>
#include <QPointer>

#include <chrono>
#include <memory>

namespace tavi::desktop {

class X11SelectionReader;
class X11SelectionRequestWatch;

// The X11 CLIPBOARD through QClipboard, so Qt serves our offers while the event loop
// runs. Another program's clipboard is read on a connection of our own, within a time
// budget and a size cap: a format that does not arrive in time, or would pass the cap,
// is left out of the snapshot rather than freezing a dictation. X11's bookkeeping
// targets (TARGETS, MULTIPLE, TIMESTAMP, ...) are never saved, text is saved once as
// "text/plain" in UTF-8, and of several image formats only one is kept (PNG when
// offered). Our placed text is marked for clipboard managers to skip, and is served
// lazily, which is how we learn that a program fetched it, and for which window.
class X11Pasteboard : public Pasteboard {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultReadTimeBudget{1000};
    static constexpr qsizetype defaultMaxSnapshotBytes = 32 * 1024 * 1024;
    // The format that asks clipboard managers not to keep an entry in their history.
    static constexpr QLatin1StringView passwordManagerHintFormat{"x-kde-passwordManagerHint"};

    struct Limits {
        std::chrono::milliseconds readTimeBudget; // for all formats of one snapshot together
        qsizetype maxSnapshotBytes;
    };

    explicit X11Pasteboard(QObject *parent = nullptr);
    explicit X11Pasteboard(Limits limits, QObject *parent = nullptr);
    ~X11Pasteboard() override;

    std::optional<QString> text() const override;
    PasteboardSnapshot snapshot() const override;
    void restore(const PasteboardSnapshot &snapshot) override;
    quint64 placeText(const QString &text) override;
    bool holds(quint64 placement) const override;
    bool replaceText(quint64 placement, const QString &text) override;
    // Changes a property of the root window and waits until Qt has handled the change:
    // Qt then stamps its claims with the server's time of it, later than every copy
    // made before. Gives up after kTimeMarkWait and lets the placement try its luck;
    // after one such wait it no longer marks.
    QCoro::Task<> catchUpForPlacement() override;

    static constexpr std::chrono::milliseconds kTimeMarkWait{1000};

Q_SIGNALS:
    // Qt is handling one of our time marks, and takes its time right after.
    void timeMarkHandled();

private:
    void reportFetch(quint64 placement);
    bool ownedHere() const;
    std::optional<QString> textOf(const QMimeData *data) const;
    PasteboardSnapshot snapshotOf(const QMimeData *data) const;
    PasteboardSnapshot snapshotFromOwner() const;

    Limits m_limits;
    std::unique_ptr<X11SelectionReader> m_reader;
    std::unique_ptr<X11SelectionRequestWatch> m_requests;
    QPointer<QMimeData> m_placementData;
    quint64 m_current = 0;
    quint64 m_lastPlacement = 0;
    quint32 m_qtClientResource = 0; // any resource id of Qt's own X connection; 0 unknown
    quint64 m_timeMarksAsked = 0;
    bool m_timeMarksUnanswered = false;
};

} // namespace tavi::desktop
