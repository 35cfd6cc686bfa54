#pragma once

#include "testing/LoopbackHttpServer.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <memory>

namespace tavi::testing {

// The attestation service's key attestation methods on loopback, under
// /v1/<resource>:<method>. It issues random challenges, checks that an attestation
// signs SHA-256 of a challenge it issued and that an assertion signs SHA-256 of the
// artifact followed by such a challenge, each challenge once. Answers can be
// scripted to fail with an HTTP status.
class LoopbackAttestationService : public QObject {
    Q_OBJECT

public:
    explicit LoopbackAttestationService(QObject *parent = nullptr);

    QString baseURL() const; // http://127.0.0.1:<port>/v1
    LoopbackHttpServer &server() { return m_server; }

    // The next `count` attestation exchanges answer `status`.
    void failAttestations(int count, int status);
    void failAssertions(int count, int status);

    int challenges() const { return m_challengeCount; }
    int attestationExchanges() const { return m_attestationCount; }
    int assertionExchanges() const { return m_assertionCount; }
    int tokensIssued() const { return m_tokenCount; }

private:
    HttpReply handle(const HttpRequest &request);
    HttpReply challenge();
    HttpReply attestation(const QJsonObject &body);
    HttpReply assertion(const QJsonObject &body);
    HttpReply token();

    LoopbackHttpServer m_server;
    QSet<QByteArray> m_openChallenges;
    QHash<QByteArray, QByteArray> m_publicKeyByArtifact;
    int m_failAttestations = 0;
    int m_attestationStatus = 0;
    int m_failAssertions = 0;
    int m_assertionStatus = 0;
    int m_challengeCount = 0;
    int m_attestationCount = 0;
    int m_assertionCount = 0;
    int m_tokenCount = 0;
};

} // namespace tavi::testing
