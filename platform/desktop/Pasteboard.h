#pragma once

#include "platform/desktop/PasteboardSnapshot.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace tavi::desktop {

// The desktop's copy-and-paste clipboard. Reads may wait briefly on the program that
// owns it. Main thread only; the event loop must keep running while we own the
// clipboard, since other programs fetch its contents from us.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The plain text on the clipboard, or nothing when it offers no text.
    virtual std::optional<QString> text() const = 0;

    virtual PasteboardSnapshot snapshot() const = 0;
    // Clears the clipboard and puts the snapshot back; an empty snapshot leaves it empty.
    virtual void restore(const PasteboardSnapshot &snapshot) = 0;

    // Takes the clipboard with `text` as plain text. The answer (never 0) identifies this
    // very offer, so that fetches of an earlier offer are not mistaken for fetches of this one.
    virtual quint64 placeText(const QString &text) = 0;
    // True while the clipboard still holds that placement: nobody has copied anything
    // since, and no later placement or restore replaced it. Restoring over someone
    // else's copy would destroy it.
    virtual bool holds(quint64 placement) const = 0;
    // Offers `text` under the placement instead of what it offered, without taking the
    // clipboard anew: a fetch asked for under it, even one asked for earlier and not
    // yet served, gets the new text. False, and nothing changes, when the clipboard no
    // longer holds the placement.
    virtual bool replaceText(quint64 placement, const QString &text) = 0;

    // Completes once a placement made right after it outranks every copy other programs
    // made before it. The desktop may order claims of the clipboard by a clock of its
    // own, and what the app last heard of that clock lags while its event loop is busy:
    // a claim stamped with the old time would be ignored. Where nothing needs catching
    // up it completes at once.
    virtual QCoro::Task<> catchUpForPlacement() { co_return; }

    // Takes the clipboard with `text` so that the claim outranks copies other programs
    // made before it: caught up first, then checked, and once more when a copy slipped
    // in between. The placement while the clipboard holds it; nothing when another
    // program's copy kept it (or the clipboard went meanwhile), so that nobody is told
    // the text is there when it is not.
    QCoro::Task<std::optional<quint64>> takeWithText(QString text);

Q_SIGNALS:
    // Another program read the text of the placement (a paste target, or a clipboard
    // manager). Not emitted for requests that only ask which formats are offered.
    // `requestor` names the window the text was asked for, where the desktop tells
    // (on X11 a window id); 0 when it does not.
    void placementFetched(quint64 placement, quint64 requestor);
};

} // namespace tavi::desktop
