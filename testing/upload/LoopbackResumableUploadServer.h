#pragma once

#include "testing/HttpReply.h"
#include "testing/HttpRequest.h"
#include "testing/LoopbackHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tavi::testing {

// A server of the resumable upload protocol on 127.0.0.1. A POST to startPath()
// with the command "start" opens an upload and answers its location; PUTs to the
// location carry "upload", "upload, finalize", "finalize", "query" or "cancel".
// Chunks must start where the server's bytes end. Every protocol request is
// logged as "command@offset+length"; a test can script the next answer to a
// command with a fault.
class LoopbackResumableUploadServer : public QObject {
    Q_OBJECT

public:
    struct Fault {
        enum class Kind {
            Respond,        // answer with `httpStatus`, `uploadStatus` and `sizeReceived`, storing nothing
            AcceptOnly,     // keep only the first `acceptBytes` bytes of the chunk, then answer as usual
            DropConnection, // close the connection without an answer
            Stall,          // never answer
            Pass,           // answer as usual (to script a later request)
            Hold,           // take the request as usual but keep the answer until releaseHeld()
        };
        Kind kind = Kind::Respond;
        int httpStatus = 200;
        QByteArray uploadStatus = "active";
        std::optional<QByteArray> sizeReceived; // the header's raw text; absent: no header
        qint64 acceptBytes = 0;
        bool omitLocation = false; // start only
        QByteArray body;

        static Fault respond(int status, QByteArray uploadStatus,
                             std::optional<QByteArray> sizeReceived = std::nullopt);
        static Fault acceptOnly(qint64 bytes);
        static Fault dropConnection();
        static Fault stall();
        static Fault pass();
        static Fault hold();
    };

    struct Upload {
        QByteArray bytes;
        QByteArray status = "active"; // "active", "final", "cancelled"
        QByteArray mimeType;
        qint64 declaredLength = -1;
    };

    static inline const QString kStartPath = QStringLiteral("/upload/start");
    static inline const QByteArray kFinalBody = R"({"uploaded":true})";

    explicit LoopbackResumableUploadServer(QObject *parent = nullptr);

    QUrl startUrl() const;
    LoopbackHttpServer &server() { return m_server; }

    // Sizes and offsets must be multiples of this; 0 announces none.
    void setGranularity(qint64 granularity) { m_granularity = granularity; }
    // Opens an upload that already holds `bytes` (an upload begun in an earlier run).
    QUrl openUpload(const QByteArray &bytes, qint64 declaredLength = -1);
    // The next request with `command` ("start", "upload", "query", ...) gets `fault`.
    void scriptNext(const QByteArray &command, Fault fault);
    // Sends the oldest answer a Hold fault kept back; false when none is held or
    // the client has gone.
    bool releaseHeld();
    int heldCount() const { return int(m_held.size()); }

    // The one upload opened so far, or the one at `location`.
    Upload upload() const;
    Upload upload(const QUrl &location) const;
    int uploadCount() const { return int(m_uploads.size()); }
    // "start", "query", "upload@0+1000", "upload, finalize@1000+500", "cancel" ...
    QStringList log() const { return m_log; }
    int count(const QByteArray &command) const;
    QList<HttpRequest> protocolRequests() const { return m_requests; }

private:
    HttpReply answer(const HttpRequest &request);
    HttpReply start(const HttpRequest &request, const std::optional<Fault> &fault);
    HttpReply onUpload(const QString &id, const HttpRequest &request, const QByteArray &command,
                       const std::optional<Fault> &fault);
    HttpReply statusReply(int status, const Upload &upload, const QByteArray &body = {}) const;

    LoopbackHttpServer m_server;
    qint64 m_granularity = 0;
    QHash<QString, Upload> m_uploads;
    QStringList m_order;
    QHash<QByteArray, QList<Fault>> m_faults;
    QStringList m_log;
    QList<HttpRequest> m_requests;
    QList<std::pair<int, HttpReply>> m_held; // the server's request index and the answer kept back
};

} // namespace tavi::testing
