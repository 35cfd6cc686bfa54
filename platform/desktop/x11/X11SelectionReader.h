#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <memory>

namespace tavi::desktop {

// Reads the CLIPBOARD selection from whichever program owns it, on a connection of its
// own, with a deadline and a size cap on every read: a program that answers slowly,
// or offers a huge image, costs at most the deadline. It blocks while reading, so it
// must never be asked while this process owns the clipboard (our own clipboard is
// served by the event loop it would be blocking).
class X11SelectionReader {
public:
    enum class Status {
        ok,
        noOwner, // the clipboard is empty
        refused, // the owner does not offer that format
        timedOut,
        tooLarge,
        failed,
    };
    struct Result {
        Status status = Status::failed;
        QByteArray data;
        QByteArray type; // the type the owner gave the data ("UTF8_STRING", "STRING", ...)
    };
    struct Targets {
        Status status = Status::failed;
        QList<QByteArray> names; // in the owner's order, without repeats
    };

    // Null when no X server answers. An empty name means the DISPLAY of the environment.
    static std::unique_ptr<X11SelectionReader> open(const QByteArray &displayName = {});
    ~X11SelectionReader();
    Q_DISABLE_COPY_MOVE(X11SelectionReader)

    enum class Owner {
        none,
        client, // the X client the given resource belongs to
        other,
    };

    bool hasOwner();
    // Who owns the clipboard as the server sees it now, told by the X client the owner
    // window belongs to.
    Owner owner(quint32 clientResource);
    Targets targets(QDeadlineTimer deadline);
    Result read(const QByteArray &target, QDeadlineTimer deadline, qsizetype maxBytes);

private:
    struct Private;
    explicit X11SelectionReader(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

} // namespace tavi::desktop
