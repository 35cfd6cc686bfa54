#pragma once

#include "testing/HttpReply.h"
#include "testing/HttpRequest.h"
#include "testing/LoopbackHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tavi::testing {

// The cloud document database's REST interface on 127.0.0.1, kept in memory: document
// GET, collection listing in pages, POST into a collection with a generated id, PATCH
// with update masks (dotted paths into maps) and the "currentDocument.exists"
// precondition, DELETE. A request without a bearer token is refused with 401, a value
// the service would not accept (an integer outside 64 bits, a malformed timestamp) with
// 400. Tests seed and read documents directly and script failures per request.
class LoopbackFirestore : public QObject {
    Q_OBJECT

public:
    static inline const QString kProject = QStringLiteral("demo-tavi");
    // Documents a listing returns when the client names no page size.
    static constexpr int kDefaultPageSize = 30;

    explicit LoopbackFirestore(QObject *parent = nullptr);

    QUrl url() const; // http://127.0.0.1:<port>, the service's base URL
    LoopbackHttpServer &server() { return m_server; }

    // "/v1/projects/demo-tavi/databases/(default)/documents/" + documentPath
    static QString requestPath(const QString &documentPath);

    // The next `times` requests with this method on this document or collection path
    // get `reply` instead of their answer; later ones are served normally.
    void failNext(const QByteArray &method, const QString &documentPath, HttpReply reply, int times = 1);

    // The fields of a document ({"name": {"stringValue": ...}, ...}).
    void putDocument(const QString &documentPath, const QJsonObject &fields);
    std::optional<QJsonObject> fields(const QString &documentPath) const;
    void removeDocument(const QString &documentPath);
    // Every stored document path, sorted.
    QStringList documentPaths() const;

    QList<HttpRequest> requests() const { return m_server.requests(); }
    // Requests on that document or collection path (query ignored), in arrival order.
    QList<HttpRequest> requestsTo(const QString &documentPath) const;

private:
    struct Scripted {
        HttpReply reply;
        int remaining = 0;
    };

    HttpReply answer(const HttpRequest &request);
    HttpReply getDocument(const QString &path) const;
    HttpReply listCollection(const QString &collection, const HttpRequest &request) const;
    HttpReply createDocument(const QString &collection, const HttpRequest &request);
    HttpReply patchDocument(const QString &path, const HttpRequest &request);
    QJsonObject documentJson(const QString &path) const;

    LoopbackHttpServer m_server;
    QMap<QString, QJsonObject> m_documents;     // path -> fields; sorted, as the service lists
    QHash<QString, QList<Scripted>> m_scripted; // "METHOD path"
    int m_generatedIds = 0;
};

} // namespace tavi::testing
