#include "platform/desktop/x11/X11Pasteboard.h"

#include "platform/core/EventLog.h"
#include "platform/core/Waker.h"
#include "platform/desktop/x11/X11SelectionReader.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QAbstractNativeEventFilter>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSet>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

Q_LOGGING_CATEGORY(lcClipboard, "tavi.desktop.clipboard")

namespace tavi::desktop {

using namespace Qt::StringLiterals;

namespace {

const QString plainText = u"text/plain"_s;

// Protocol machinery of the X11 selection, not content.
const QSet<QByteArray> metaTargets{
    "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_PROPERTY", "INSERT_SELECTION",
};
// Handles of server resources that die with their owner; the bytes mean nothing later.
const QSet<QByteArray> resourceTargets{"PIXMAP", "BITMAP", "DRAWABLE", "COLORMAP"};
// Names for the same text. Qt offers all of them again for "text/plain", so the text
// is saved once; the order is our preference when reading it.
const QList<QByteArray> textTargets{
    "UTF8_STRING", "text/plain;charset=utf-8", "text/plain;charset=UTF-8", "text/plain", "STRING", "TEXT",
};
const QByteArray compoundText = "COMPOUND_TEXT";
// Qt's in-process image format; it has no bytes of its own.
const QString qtImageFormat = u"application/x-qt-image"_s;
const QString preferredImageFormat = u"image/png"_s;

bool isImage(const QString &format)
{
    return format.startsWith(u"image/") && format != qtImageFormat;
}

// The image format to keep of those offered: PNG if there, else the first.
QString chosenImage(const QStringList &formats)
{
    if (formats.contains(preferredImageFormat))
        return preferredImageFormat;
    const auto it = std::find_if(formats.cbegin(), formats.cend(), isImage);
    return it == formats.cend() ? QString() : *it;
}

QString statusName(X11SelectionReader::Status status)
{
    switch (status) {
    case X11SelectionReader::Status::ok: return u"ok"_s;
    case X11SelectionReader::Status::noOwner: return u"no_owner"_s;
    case X11SelectionReader::Status::refused: return u"refused"_s;
    case X11SelectionReader::Status::timedOut: return u"timed_out"_s;
    case X11SelectionReader::Status::tooLarge: return u"too_large"_s;
    case X11SelectionReader::Status::failed: return u"failed"_s;
    }
    return {};
}

void logSkipped(const QString &format, X11SelectionReader::Status status)
{
    log::event(lcClipboard(), u"clipboard_format_skipped", {{u"format"_s, format}, {u"reason"_s, statusName(status)}});
}

QByteArray utf8Text(const X11SelectionReader::Result &result)
{
    if (result.type == "STRING")
        return QString::fromLatin1(result.data).toUtf8();
    return result.data;
}

// Our offer: the dictated text, served lazily so that each real read is noticed.
class PlacementData : public QMimeData {
public:
    PlacementData(QString text, std::function<void()> onFetched)
        : m_text(std::move(text)),
          m_onFetched(std::move(onFetched))
    {
    }

    const QString &placedText() const { return m_text; }
    void replaceText(QString text) { m_text = std::move(text); }

    QStringList formats() const override { return {plainText, QString(X11Pasteboard::passwordManagerHintFormat)}; }
    bool hasFormat(const QString &mimeType) const override { return formats().contains(mimeType); }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override
    {
        if (mimeType == plainText) {
            m_onFetched();
            if (type.id() == QMetaType::QString)
                return m_text;
            return m_text.toUtf8();
        }
        if (mimeType == X11Pasteboard::passwordManagerHintFormat)
            return QByteArray("secret");
        return {};
    }

private:
    QString m_text;
    std::function<void()> m_onFetched;
};

} // namespace

// Notes the requestor window of each selection request on Qt's connection. Qt serves
// the request right after the filter has seen it, in the same call, so the requestor
// noted last is the one our offer's data is being read for. It also counts our time
// marks on the root window: Qt takes the time of every property change it handles as
// its own, likewise right after the filter.
class X11SelectionRequestWatch : public QAbstractNativeEventFilter {
public:
    X11SelectionRequestWatch(xcb_connection_t *connection, std::function<void()> onTimeMark)
        : m_connection(connection),
          m_onTimeMark(std::move(onTimeMark))
    {
        if (m_connection) {
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
            static constexpr char name[] = "_TAVI_CLIPBOARD_TIME_MARK";
            xcb_intern_atom_reply_t *reply =
                xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, sizeof name - 1, name), nullptr);
            if (reply)
                m_markAtom = reply->atom;
            std::free(reply);
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11SelectionRequestWatch() override
    {
        if (QCoreApplication *app = QCoreApplication::instance())
            app->removeNativeEventFilter(this);
    }
    Q_DISABLE_COPY_MOVE(X11SelectionRequestWatch)

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        const int type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST)
            m_requestor = reinterpret_cast<const xcb_selection_request_event_t *>(event)->requestor;
        if (type == XCB_PROPERTY_NOTIFY && m_markAtom != XCB_ATOM_NONE) {
            const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (change->window == m_root && change->atom == m_markAtom) {
                ++m_marksHandled;
                m_onTimeMark();
            }
        }
        return false;
    }

    // The requestor of the request being served (one request may ask for several
    // formats). 0 before the first request.
    quint32 requestor() const { return m_requestor; }

    bool canMarkTime() const { return m_markAtom != XCB_ATOM_NONE; }
    // The server reports property changes in the order they were made, so the n-th
    // mark handled is the n-th mark made.
    void markTime()
    {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, m_markAtom, XCB_ATOM_INTEGER, 32, 0, nullptr);
        xcb_flush(m_connection);
    }
    quint64 marksHandled() const { return m_marksHandled; }

private:
    xcb_connection_t *m_connection = nullptr;
    std::function<void()> m_onTimeMark;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_markAtom = XCB_ATOM_NONE;
    quint32 m_requestor = 0;
    quint64 m_marksHandled = 0;
};

X11Pasteboard::X11Pasteboard(QObject *parent)
    : X11Pasteboard(Limits{defaultReadTimeBudget, defaultMaxSnapshotBytes}, parent)
{
}

X11Pasteboard::X11Pasteboard(Limits limits, QObject *parent) : Pasteboard(parent), m_limits(limits)
{
    if (QGuiApplication::platformName() != u"xcb")
        return;
    m_reader = X11SelectionReader::open();
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *qtConnection = x11 ? x11->connection() : nullptr;
    m_requests = std::make_unique<X11SelectionRequestWatch>(qtConnection, [this] { Q_EMIT timeMarkHandled(); });
    if (qtConnection)
        m_qtClientResource = xcb_get_setup(qtConnection)->resource_id_base;
}

X11Pasteboard::~X11Pasteboard() = default;

std::optional<QString> X11Pasteboard::text() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return std::nullopt;
    if (!m_reader)
        return textOf(clipboard->mimeData());
    if (ownedHere()) {
        const QMimeData *data = clipboard->mimeData();
        if (ownedHere())
            return textOf(data);
    }
    const QDeadlineTimer deadline(m_limits.readTimeBudget);
    for (const QByteArray &target : textTargets) {
        const X11SelectionReader::Result result = m_reader->read(target, deadline, m_limits.maxSnapshotBytes);
        if (result.status == X11SelectionReader::Status::ok)
            return QString::fromUtf8(utf8Text(result));
        if (result.status != X11SelectionReader::Status::refused)
            break;
    }
    return std::nullopt;
}

std::optional<QString> X11Pasteboard::textOf(const QMimeData *data) const
{
    if (const auto *placement = dynamic_cast<const PlacementData *>(data))
        return placement->placedText();
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

PasteboardSnapshot X11Pasteboard::snapshot() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return {};
    if (!m_reader)
        return snapshotOf(clipboard->mimeData());
    // Our own clipboard is served by this thread's event loop, which a blocking read
    // from the server would stall: read it in-process instead. Asked a second time
    // because Qt looks the owner up again when handing out its data.
    if (ownedHere()) {
        const QMimeData *data = clipboard->mimeData();
        if (ownedHere())
            return snapshotOf(data);
    }
    return snapshotFromOwner();
}

bool X11Pasteboard::ownedHere() const
{
    // Qt hears that another program took the clipboard only when its event loop gets
    // round to the notice; until then its own view still says ours, and its data would
    // be read from the new owner through Qt's path, with neither the time budget nor
    // the size cap. The server knows at once.
    if (m_qtClientResource == 0)
        return QGuiApplication::clipboard()->ownsClipboard();
    return m_reader->owner(m_qtClientResource) == X11SelectionReader::Owner::client;
}

PasteboardSnapshot X11Pasteboard::snapshotOf(const QMimeData *data) const
{
    PasteboardSnapshot snapshot;
    if (!data)
        return snapshot;
    if (const auto *placement = dynamic_cast<const PlacementData *>(data)) {
        snapshot.formats.append({plainText, placement->placedText().toUtf8()});
        return snapshot;
    }
    const QStringList formats = data->formats();
    const QString image = chosenImage(formats);
    qsizetype total = 0;
    for (const QString &format : formats) {
        if (format == qtImageFormat || (isImage(format) && format != image))
            continue;
        const QByteArray bytes = data->data(format);
        if (total + bytes.size() > m_limits.maxSnapshotBytes) {
            logSkipped(format, X11SelectionReader::Status::tooLarge);
            continue;
        }
        total += bytes.size();
        snapshot.formats.append({format, bytes});
    }
    return snapshot;
}

PasteboardSnapshot X11Pasteboard::snapshotFromOwner() const
{
    PasteboardSnapshot snapshot;
    const QDeadlineTimer deadline(m_limits.readTimeBudget);
    const X11SelectionReader::Targets targets = m_reader->targets(deadline);
    if (targets.status != X11SelectionReader::Status::ok) {
        if (targets.status != X11SelectionReader::Status::noOwner)
            logSkipped(u"TARGETS"_s, targets.status);
        return snapshot;
    }

    // What to save, in the owner's order: text once (where its first name stood), one
    // image, and every other format by its own name.
    struct Planned {
        QString format;
        QList<QByteArray> sources;
        int priority; // read order: text, then the small stuff, the image last
        std::optional<QByteArray> data;
    };
    QList<Planned> plan;
    QStringList names;
    for (const QByteArray &name : targets.names)
        names.append(QString::fromLatin1(name));
    const QString image = chosenImage(names);
    bool textPlanned = false;
    for (const QByteArray &name : targets.names) {
        const QString format = QString::fromLatin1(name);
        if (metaTargets.contains(name) || resourceTargets.contains(name) || name == compoundText)
            continue;
        if (textTargets.contains(name)) {
            if (textPlanned)
                continue;
            textPlanned = true;
            QList<QByteArray> sources;
            for (const QByteArray &alias : textTargets) {
                if (targets.names.contains(alias))
                    sources.append(alias);
            }
            plan.append({plainText, sources, 0, std::nullopt});
            continue;
        }
        if (format == qtImageFormat || (isImage(format) && format != image))
            continue;
        plan.append({format, {name}, isImage(format) ? 2 : 1, std::nullopt});
    }

    QList<Planned *> readOrder;
    for (Planned &entry : plan)
        readOrder.append(&entry);
    std::stable_sort(readOrder.begin(), readOrder.end(),
                     [](const Planned *a, const Planned *b) { return a->priority < b->priority; });
    qsizetype total = 0;
    bool outOfTime = false;
    for (Planned *entry : std::as_const(readOrder)) {
        if (outOfTime) {
            logSkipped(entry->format, X11SelectionReader::Status::timedOut);
            continue;
        }
        X11SelectionReader::Result result;
        for (const QByteArray &source : std::as_const(entry->sources)) {
            result = m_reader->read(source, deadline, m_limits.maxSnapshotBytes - total);
            if (result.status != X11SelectionReader::Status::refused)
                break;
        }
        if (result.status == X11SelectionReader::Status::ok) {
            entry->data = entry->format == plainText ? utf8Text(result) : result.data;
            total += entry->data->size();
            continue;
        }
        if (result.status == X11SelectionReader::Status::timedOut)
            outOfTime = true;
        if (result.status != X11SelectionReader::Status::refused)
            logSkipped(entry->format, result.status);
    }
    for (const Planned &entry : std::as_const(plan)) {
        if (entry.data)
            snapshot.formats.append({entry.format, *entry.data});
    }
    return snapshot;
}

void X11Pasteboard::restore(const PasteboardSnapshot &snapshot)
{
    m_current = 0;
    m_placementData.clear();
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    if (snapshot.isEmpty()) {
        clipboard->clear();
        return;
    }
    auto *data = new QMimeData;
    for (const PasteboardSnapshot::Format &format : snapshot.formats)
        data->setData(format.mimeType, format.data);
    clipboard->setMimeData(data);
}

quint64 X11Pasteboard::placeText(const QString &text)
{
    const quint64 placement = ++m_lastPlacement;
    m_current = placement;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        m_placementData.clear();
        return placement;
    }
    QPointer<X11Pasteboard> self(this);
    auto *data = new PlacementData(text, [self, placement] {
        if (self)
            self->reportFetch(placement);
    });
    m_placementData = data;
    clipboard->setMimeData(data);
    return placement;
}

QCoro::Task<> X11Pasteboard::catchUpForPlacement()
{
    if (!m_requests || !m_requests->canMarkTime() || m_timeMarksUnanswered)
        co_return;
    QPointer<X11Pasteboard> self(this);
    const quint64 mark = ++m_timeMarksAsked;
    m_requests->markTime();
    // The waker resumes us from the event loop, after Qt has finished handling the mark.
    Waker waker;
    waker.wakeOn(this, &X11Pasteboard::timeMarkHandled);
    const QDeadlineTimer deadline(kTimeMarkWait);
    while (self && m_requests->marksHandled() < mark && !deadline.hasExpired())
        co_await waker.next(std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()));
    if (self && m_requests->marksHandled() < mark) {
        // Qt does not hear of the marks here; waiting for each would only slow every paste.
        m_timeMarksUnanswered = true;
        log::event(lcClipboard(), u"clipboard_time_mark_unanswered", {});
    }
}

bool X11Pasteboard::holds(quint64 placement) const
{
    if (placement == 0 || placement != m_current || !m_placementData)
        return false;
    // Asks the server who owns the clipboard: a copy in another program replaces
    // our offer there before Qt hears about it.
    QClipboard *clipboard = QGuiApplication::clipboard();
    return clipboard && clipboard->mimeData() == m_placementData.data();
}

bool X11Pasteboard::replaceText(quint64 placement, const QString &text)
{
    if (!holds(placement))
        return false;
    // Served lazily, so the next fetch reads the new text; the claim and its time stay,
    // and with them a fetch stamped before any new claim would have been.
    static_cast<PlacementData *>(m_placementData.data())->replaceText(text);
    return true;
}

void X11Pasteboard::reportFetch(quint64 placement)
{
    const quint64 requestor = m_requests ? m_requests->requestor() : 0;
    // Qt is in the middle of serving the request: whoever listens may restore the
    // clipboard, which deletes the offer being read, so tell them on the next turn.
    QMetaObject::invokeMethod(
        this, [this, placement, requestor] { Q_EMIT placementFetched(placement, requestor); }, Qt::QueuedConnection);
}

} // namespace tavi::desktop

#include "moc_X11Pasteboard.cpp"
