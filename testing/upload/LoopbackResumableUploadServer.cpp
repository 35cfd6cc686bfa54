/*
 * Plays a resumable upload endpoint on the loopback HTTP server for tests. Every request the
 * server has no other route for goes through answer(). answer() records the request and takes the
 * next Fault queued under its command header. It then routes POSTs on kStartPath to start() and
 * PUTs under kUploadPathPrefix to onUpload(). start() and openUpload() register an Upload under a
 * fresh id whose URL the client then uses, and onUpload() appends chunks to that Upload's bytes
 * and changes its status. Faults either replace the answer, cut the chunk, or park the answer in
 * m_held until releaseHeld() sends it.
 */
#include "testing/upload/LoopbackResumableUploadServer.h"

#include <QUuid>

namespace tavi::testing {

namespace {

// An upload's id is whatever follows this prefix in the path: openUpload() builds URLs with it,
// and upload() and answer() strip it off again.
const QString kUploadPathPrefix = QStringLiteral("/upload/s/");

} // namespace

// Leaves kind at its default, Respond, so the fault replaces the usual answer with httpStatus,
// uploadStatus and the optional Size-Received text.
LoopbackResumableUploadServer::Fault
LoopbackResumableUploadServer::Fault::respond(int status, QByteArray uploadStatus,
                                              std::optional<QByteArray> sizeReceived)
{
    Fault fault;
    fault.httpStatus = status;
    fault.uploadStatus = std::move(uploadStatus);
    fault.sizeReceived = std::move(sizeReceived);
    return fault;
}

// onUpload() applies this only after the offset and granularity checks pass; a chunk shorter than
// `bytes` is kept whole.
LoopbackResumableUploadServer::Fault LoopbackResumableUploadServer::Fault::acceptOnly(qint64 bytes)
{
    Fault fault;
    fault.kind = Kind::AcceptOnly;
    fault.acceptBytes = bytes;
    return fault;
}

LoopbackResumableUploadServer::Fault LoopbackResumableUploadServer::Fault::dropConnection()
{
    Fault fault;
    fault.kind = Kind::DropConnection;
    return fault;
}

LoopbackResumableUploadServer::Fault LoopbackResumableUploadServer::Fault::stall()
{
    Fault fault;
    fault.kind = Kind::Stall;
    return fault;
}

LoopbackResumableUploadServer::Fault LoopbackResumableUploadServer::Fault::pass()
{
    Fault fault;
    fault.kind = Kind::Pass;
    return fault;
}

LoopbackResumableUploadServer::Fault LoopbackResumableUploadServer::Fault::hold()
{
    Fault fault;
    fault.kind = Kind::Hold;
    return fault;
}

LoopbackResumableUploadServer::LoopbackResumableUploadServer(QObject *parent) : QObject(parent)
{
    // Every request without another route on the loopback server comes here, so this object sees
    // all traffic to startUrl() and to upload URLs.
    m_server.setFallback([this](const HttpRequest &request) { return answer(request); });
}

QUrl LoopbackResumableUploadServer::startUrl() const
{
    return m_server.url(kStartPath);
}

QUrl LoopbackResumableUploadServer::openUpload(const QByteArray &bytes, qint64 declaredLength)
{
    // A random UUID without braces makes each call open a distinct upload whose id fits in a path.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Upload upload;
    upload.bytes = bytes;
    upload.declaredLength = declaredLength;
    m_uploads.insert(id, upload);
    // m_order keeps the opening order, which upload() without arguments uses to pick the earliest
    // upload.
    m_order.append(id);
    return m_server.url(kUploadPathPrefix + id);
}

void LoopbackResumableUploadServer::scriptNext(const QByteArray &command, Fault fault)
{
    // Faults queue per command in call order, so two scriptNext("upload", ...) calls hit the next
    // two upload requests. The key must match the header text exactly, so "upload, finalize" has a
    // queue separate from "upload".
    m_faults[command].append(std::move(fault));
}

LoopbackResumableUploadServer::Upload LoopbackResumableUploadServer::upload() const
{
    // Gives a default Upload (no bytes, status "active", declaredLength -1) when nothing was
    // opened, and the earliest upload otherwise.
    return m_order.isEmpty() ? Upload() : m_uploads.value(m_order.first());
}

LoopbackResumableUploadServer::Upload LoopbackResumableUploadServer::upload(const QUrl &location) const
{
    // An unknown location yields the same default Upload, since QHash::value() default-constructs
    // a missing key.
    return m_uploads.value(location.path().mid(kUploadPathPrefix.size()));
}

int LoopbackResumableUploadServer::count(const QByteArray &command) const
{
    int n = 0;
    for (const HttpRequest &request : m_requests) {
        // Only requests that passed answer()'s protocol check are in m_requests, so malformed ones
        // are never counted.
        n += request.header("X-Goog-Upload-Command") == command ? 1 : 0;
    }
    return n;
}

HttpReply LoopbackResumableUploadServer::statusReply(int status, const Upload &upload, const QByteArray &body) const
{
    // Size-Received reports how many bytes the server really holds, e.g. 1000 after a first
    // 1000-byte chunk, which is where a client resumes after a 400.
    HttpReply reply = body.isEmpty() ? HttpReply::empty(status) : HttpReply::bytes(status, body, "application/json");
    reply.withHeader("X-Goog-Upload-Status", upload.status);
    reply.withHeader("X-Goog-Upload-Size-Received", QByteArray::number(upload.bytes.size()));
    if (m_granularity > 0) {
        reply.withHeader("X-Goog-Upload-Chunk-Granularity", QByteArray::number(m_granularity));
    }
    return reply;
}

HttpReply LoopbackResumableUploadServer::answer(const HttpRequest &request)
{
    // Requests without the protocol header or a command are refused before being recorded or
    // taking a fault, so the fault queues stay untouched.
    const QByteArray command = request.header("X-Goog-Upload-Command");
    if (request.header("X-Goog-Upload-Protocol") != "resumable" || command.isEmpty()) {
        return HttpReply::bytes(400, "not a resumable upload request");
    }
    m_requests.append(request);
    std::optional<Fault> fault;
    auto scripted = m_faults.find(command);
    // The fault is consumed from this command's queue whether or not the request then matches a
    // route.
    if (scripted != m_faults.end() && !scripted->isEmpty()) {
        fault = scripted->takeFirst();
    }
    // Drop and stall act before routing, so nothing is stored and the method and path are never
    // checked.
    if (fault && fault->kind == Fault::Kind::DropConnection) {
        m_log.append(QString::fromLatin1(command) + QStringLiteral(" (dropped)"));
        return HttpReply::closeWithoutReply();
    }
    if (fault && fault->kind == Fault::Kind::Stall) {
        m_log.append(QString::fromLatin1(command) + QStringLiteral(" (stalled)"));
        return HttpReply::stall();
    }
    // Anything that is neither a POST to kStartPath nor a PUT under the prefix gets 404, and its
    // fault is still spent.
    HttpReply reply = HttpReply::notFound();
    if (request.method == "POST" && request.path == kStartPath) {
        reply = start(request, fault);
    } else if (request.method == "PUT" && request.path.startsWith(kUploadPathPrefix)) {
        reply = onUpload(request.path.mid(kUploadPathPrefix.size()), request, command, fault);
    }
    // A Hold fault lets the request run normally, so the upload's state changes, but the client
    // waits for the computed answer until releaseHeld().
    if (fault && fault->kind == Fault::Kind::Hold) {
        // The request has just been logged by the server, so it is the last one.
        m_held.append({m_server.requestCount() - 1, reply});
        m_log.append(QString::fromLatin1(command) + QStringLiteral(" (held)"));
        return HttpReply::stall();
    }
    return reply;
}

bool LoopbackResumableUploadServer::releaseHeld()
{
    if (m_held.isEmpty()) {
        return false;
    }
    // Held answers leave oldest first, and each entry is removed even when respond() reports the
    // client gone.
    const auto [index, reply] = m_held.takeFirst();
    return m_server.respond(index, reply);
}

HttpReply LoopbackResumableUploadServer::start(const HttpRequest &request, const std::optional<Fault> &fault)
{
    // Logged before the command check, so a POST with the wrong command still shows as "start".
    m_log.append(QStringLiteral("start"));
    if (request.header("X-Goog-Upload-Command") != "start") {
        return HttpReply::bytes(400, "the first request must start the upload");
    }
    Upload upload;
    upload.mimeType = request.header("X-Goog-Upload-Content-Type");
    bool known = false;
    // declaredLength is -1 when the header is absent or not a number.
    const qint64 declared = request.header("X-Goog-Upload-Content-Length").toLongLong(&known);
    upload.declaredLength = known ? declared : -1;
    // A Respond fault still opens an empty upload unless omitLocation is set, so uploadCount()
    // rises; that upload's mimeType stays empty.
    if (fault && fault->kind == Fault::Kind::Respond) {
        HttpReply reply = fault->body.isEmpty() ? HttpReply::empty(fault->httpStatus)
                                                : HttpReply::bytes(fault->httpStatus, fault->body, "application/json");
        reply.withHeader("X-Goog-Upload-Status", fault->uploadStatus);
        if (!fault->omitLocation) {
            const QUrl location = openUpload({}, upload.declaredLength);
            reply.withHeader("X-Goog-Upload-URL", location.toEncoded());
        }
        return reply;
    }
    const QUrl location = openUpload({}, upload.declaredLength);
    // openUpload() takes only bytes and length, so the MIME type is set on the stored record
    // afterwards.
    m_uploads[location.path().mid(kUploadPathPrefix.size())].mimeType = upload.mimeType;
    HttpReply reply = HttpReply::empty(200);
    reply.withHeader("X-Goog-Upload-URL", location.toEncoded());
    reply.withHeader("X-Goog-Upload-Status", "active");
    if (m_granularity > 0) {
        reply.withHeader("X-Goog-Upload-Chunk-Granularity", QByteArray::number(m_granularity));
    }
    return reply;
}

HttpReply LoopbackResumableUploadServer::onUpload(const QString &id, const HttpRequest &request,
                                                  const QByteArray &command, const std::optional<Fault> &fault)
{
    auto found = m_uploads.find(id);
    if (found == m_uploads.end()) {
        m_log.append(QString::fromLatin1(command) + QStringLiteral(" (unknown upload)"));
        return HttpReply::notFound();
    }
    Upload &upload = *found;
    // Only these three commands carry data; their log line records the command, the offset header
    // and the body length.
    const bool isChunk = command == "upload" || command == "upload, finalize" || command == "finalize";
    if (isChunk) {
        m_log.append(QStringLiteral("%1@%2+%3")
                         .arg(QString::fromLatin1(command), QString::fromLatin1(request.header("X-Goog-Upload-Offset")))
                         .arg(request.body.size()));
    } else {
        m_log.append(QString::fromLatin1(command));
    }
    // Checked after logging but before any state check, so a Respond fault leaves the upload
    // unchanged.
    if (fault && fault->kind == Fault::Kind::Respond) {
        HttpReply reply = fault->body.isEmpty() ? HttpReply::empty(fault->httpStatus)
                                                : HttpReply::bytes(fault->httpStatus, fault->body, "application/json");
        reply.withHeader("X-Goog-Upload-Status", fault->uploadStatus);
        if (fault->sizeReceived) {
            reply.withHeader("X-Goog-Upload-Size-Received", *fault->sizeReceived);
        }
        return reply;
    }
    // query and cancel come before the active check, so they work whatever the status, and cancel
    // also overwrites "final".
    if (command == "query") {
        return statusReply(200, upload);
    }
    if (command == "cancel") {
        upload.status = "cancelled";
        return statusReply(200, upload);
    }
    if (!isChunk) {
        return HttpReply::bytes(400, "unknown upload command");
    }
    // Data after finalize or cancel is refused with 400 and the current status.
    if (upload.status != "active") {
        return statusReply(400, upload);
    }
    bool ok = false;
    const qint64 offset = request.header("X-Goog-Upload-Offset").toLongLong(&ok);
    // The offset must equal the bytes already held: with 1000 held, "upload@1000+500" is taken,
    // while offset 500 or 1500 gets 400 with Size-Received 1000.
    if (!ok || offset != upload.bytes.size()) {
        return statusReply(400, upload);
    }
    const bool finalizes = command.endsWith("finalize");
    // With granularity 256, a 300-byte body at offset 512 fails unless the command finalizes; only
    // the last chunk may have any length, but its offset must still be a multiple.
    if (m_granularity > 0 &&
        (offset % m_granularity != 0 || (!finalizes && request.body.size() % m_granularity != 0))) {
        return statusReply(400, upload);
    }
    // Returns before the finalize step, so even a finalizing chunk leaves the upload active with
    // the shortened bytes.
    if (fault && fault->kind == Fault::Kind::AcceptOnly) {
        upload.bytes += request.body.left(fault->acceptBytes);
        return statusReply(200, upload);
    }
    upload.bytes += request.body;
    if (finalizes) {
        // kFinalBody is sent only here, on the chunk that finalizes.
        upload.status = "final";
        return statusReply(200, upload, kFinalBody);
    }
    return statusReply(200, upload);
}

} // namespace tavi::testing

#include "moc_LoopbackResumableUploadServer.cpp"
