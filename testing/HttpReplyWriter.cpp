/*
 * Writes an HttpReply onto a connected socket. send() waits out the reply's delay if it has one,
 * then sendNow() acts by kind, using head() for the status line and headers. A chunked reply is
 * carried by a shared ChunkedRun that writeNextPiece() advances one piece per step through
 * single-shot timers tied to the socket, so the run stops once the socket disconnects or is
 * destroyed. Progress hears of the head, each piece and the end.
 */
#include "testing/HttpReplyWriter.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace tavi::testing {

namespace {

bool hasHeader(const HttpReply &reply, QByteArrayView name)
{
    for (const auto &entry : reply.headers) {
        // Case-insensitive, so a script header named "content-length" also stops head() from
        // adding its own.
        if (QByteArrayView(entry.first).compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

bool statusHasNoBody(int status)
{
    // These statuses carry no body, so head() adds no Content-Length for them.
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Closes after what was written has gone out, so the peer reads every byte we
// sent before it sees the end of the stream.
void finish(QTcpSocket *socket)
{
    socket->flush();
    socket->disconnectFromHost();
}

// State shared by the timer callbacks of one chunked reply; each pending callback holds the shared
// pointer, and the QPointer becomes null if the socket is destroyed.
struct ChunkedRun {
    QPointer<QTcpSocket> socket;
    HttpReply reply;
    HttpReplyWriter::Progress progress;
    int next = 0;
};

void report(const HttpReplyWriter::Progress &progress, int chunks, bool finished)
{
    if (progress) {
        progress(chunks, finished);
    }
}

void writeNextPiece(const std::shared_ptr<ChunkedRun> &run)
{
    if (!run->socket || run->socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // Every piece has been handled: "0\r\n\r\n" is the zero-length chunk that ends the body. With
    // finishChunks false the client sees the connection close mid-body instead.
    if (run->next >= run->reply.pieces.size()) {
        if (run->reply.finishChunks) {
            run->socket->write("0\r\n\r\n");
        }
        finish(run->socket);
        report(run->progress, run->next, true);
        return;
    }
    const HttpReply::Piece &piece = run->reply.pieces.at(run->next);
    // The condition is polled every 5 ms; the piece's own delay only starts once it holds.
    if (piece.until && !piece.until()) {
        QTimer::singleShot(std::chrono::milliseconds(5), run->socket.data(), [run] { writeNextPiece(run); });
        return;
    }
    auto write = [run] {
        if (!run->socket || run->socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        const QByteArray &bytes = run->reply.pieces.at(run->next).bytes;
        // An empty chunk would end the body early, so an empty piece only marks time.
        if (!bytes.isEmpty()) {
            // The size is written in hex: a 26-byte piece goes out as "1a\r\n", its bytes, then
            // "\r\n".
            run->socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
            run->socket->flush();
        }
        // Empty pieces advance the count too, so progress counts pieces, not chunks on the wire.
        ++run->next;
        report(run->progress, run->next, false);
        // Zero-delay pieces are written in one call chain; a delayed piece resumes the chain from
        // its timer.
        writeNextPiece(run);
    };
    if (piece.delay.count() > 0) {
        QTimer::singleShot(piece.delay, run->socket.data(), write);
    } else {
        write();
    }
}

void sendNow(QTcpSocket *socket, HttpReply reply, HttpReplyWriter::Progress progress)
{
    // The socket may have disconnected while the reply's delay ran.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    switch (reply.kind) {
    // A stall leaves the connection open and reports nothing.
    case HttpReply::Kind::Stall: return;
    case HttpReply::Kind::CloseWithoutReply:
        finish(socket);
        report(progress, 0, true);
        return;
    case HttpReply::Kind::Whole:
        socket->write(HttpReplyWriter::head(reply) + reply.body);
        finish(socket);
        report(progress, 0, true);
        return;
    case HttpReply::Kind::DropMidBody:
        socket->write(HttpReplyWriter::head(reply) +
                      reply.body.left(qBound<qsizetype>(0, reply.dropAfter, reply.body.size())));
        finish(socket);
        report(progress, 0, true);
        return;
    case HttpReply::Kind::Chunked: {
        socket->write(HttpReplyWriter::head(reply));
        socket->flush();
        report(progress, 0, false);
        auto run = std::make_shared<ChunkedRun>();
        run->socket = socket;
        run->reply = std::move(reply);
        run->progress = std::move(progress);
        writeNextPiece(run);
        return;
    }
    }
}

} // namespace

QByteArray HttpReplyWriter::head(const HttpReply &reply)
{
    // For HttpReply::notFound() this gives "HTTP/1.1 404 Not Found", then Content-Type,
    // Content-Length and Connection: close.
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + HttpReply::reasonPhrase(reply.status) + "\r\n";
    for (const auto &[name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    // A chunked reply never gets an automatic Content-Length; its length comes from the chunk
    // framing.
    if (reply.kind == HttpReply::Kind::Chunked) {
        if (!hasHeader(reply, "Transfer-Encoding")) {
            head += "Transfer-Encoding: chunked\r\n";
        }
    } else if (!hasHeader(reply, "Content-Length") && !statusHasNoBody(reply.status)) {
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    // A script's own Connection header replaces this default, but the writer still closes the
    // connection after sending.
    if (!hasHeader(reply, "Connection")) {
        head += "Connection: close\r\n";
    }
    return head + "\r\n";
}

void HttpReplyWriter::send(QTcpSocket *socket, HttpReply reply, Progress progress)
{
    if (!socket) {
        return;
    }
    // A stall sends nothing, so its delay is not waited out.
    if (reply.delay.count() > 0 && reply.kind != HttpReply::Kind::Stall) {
        QPointer<QTcpSocket> guard(socket);
        const auto delay = reply.delay;
        // The reply and callback are moved into the timer's callback so they outlive this call;
        // the socket as context means the callback never runs once the socket is gone.
        QTimer::singleShot(delay, socket, [guard, reply = std::move(reply), progress = std::move(progress)]() mutable {
            if (guard) {
                sendNow(guard, std::move(reply), std::move(progress));
            }
        });
        return;
    }
    sendNow(socket, std::move(reply), std::move(progress));
}

} // namespace tavi::testing
