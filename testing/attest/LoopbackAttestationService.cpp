/*
 * Serves the attestation methods on a loopback HTTP server, routing each POST by the method suffix
 * of its path. A challenge is 32 random bytes kept open until one exchange consumes it. A passing
 * attestation maps a fresh 16-byte artifact to the attested public key, and assertions look that
 * key up by artifact. Signatures are checked with SoftwareAppAttestService::verify, each success
 * issues a numbered token, and scripted failures are counted down before any check runs.
 */
#include "testing/attest/LoopbackAttestationService.h"

#include "testing/attest/SoftwareAppAttestService.h"

#include <QCborMap>
#include <QCborValue>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace tavi::testing {

namespace {
// Fills n / 4 32-bit words, so n = 32 gives 8 random words.
QByteArray randomBytes(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), n / 4);
    return bytes;
}

// A missing field or invalid base64 gives an empty array, which never matches a 32-byte challenge
// or a 16-byte artifact.
QByteArray base64Field(const QJsonObject &body, const char *name)
{
    auto decoded = QByteArray::fromBase64Encoding(body.value(QLatin1String(name)).toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

HttpReply badRequest(const char *why)
{
    return HttpReply::json(400, QJsonObject{{QStringLiteral("error"), QString::fromLatin1(why)}});
}
} // namespace

LoopbackAttestationService::LoopbackAttestationService(QObject *parent) : QObject(parent)
{
    m_server.setFallback([this](const HttpRequest &request) { return handle(request); });
}

QString LoopbackAttestationService::baseURL() const
{
    return m_server.url(QStringLiteral("/v1")).toString();
}

void LoopbackAttestationService::failAttestations(int count, int status)
{
    m_failAttestations = count;
    m_attestationStatus = status;
}

void LoopbackAttestationService::failAssertions(int count, int status)
{
    m_failAssertions = count;
    m_assertionStatus = status;
}

HttpReply LoopbackAttestationService::handle(const HttpRequest &request)
{
    // The body is parsed before routing; invalid JSON gives an empty object, so its fields decode
    // as empty.
    if (request.method != "POST")
        return HttpReply::notFound();
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // Matching by suffix accepts any resource before the colon, e.g.
    // /v1/apps/x:generateAppAttestChallenge.
    if (request.path.endsWith(QStringLiteral(":generateAppAttestChallenge")))
        return challenge();
    if (request.path.endsWith(QStringLiteral(":exchangeAppAttestAttestation")))
        return attestation(body);
    if (request.path.endsWith(QStringLiteral(":exchangeAppAttestAssertion")))
        return assertion(body);
    return HttpReply::notFound();
}

HttpReply LoopbackAttestationService::challenge()
{
    ++m_challengeCount;
    const QByteArray bytes = randomBytes(32);
    m_openChallenges.insert(bytes);
    return HttpReply::json(200, QJsonObject{{QStringLiteral("challenge"), QString::fromLatin1(bytes.toBase64())},
                                            {QStringLiteral("ttl"), QStringLiteral("300s")}});
}

HttpReply LoopbackAttestationService::token()
{
    ++m_tokenCount;
    // Token numbers count from 1 across attestations and assertions together: one of each issues
    // irivo-1, then irivo-2.
    return HttpReply::json(200, QJsonObject{{QStringLiteral("token"), QStringLiteral("irivo-%1").arg(m_tokenCount)},
                                            {QStringLiteral("ttl"), QStringLiteral("3600s")}});
}

HttpReply LoopbackAttestationService::attestation(const QJsonObject &body)
{
    ++m_attestationCount;
    // A scripted failure is taken before the challenge is looked at, so that challenge stays open.
    if (m_failAttestations > 0) {
        --m_failAttestations;
        return HttpReply::bytes(m_attestationStatus, "attestation refused");
    }
    const QByteArray challengeBytes = base64Field(body, "challenge");
    // The challenge is removed before the signature is checked, so even a failing attestation uses
    // it up.
    if (!m_openChallenges.remove(challengeBytes))
        return badRequest("unknown challenge");
    const QCborMap statement = QCborValue::fromCbor(base64Field(body, "attestation_statement")).toMap();
    const QByteArray hash = statement.value(QStringLiteral("clientDataHash")).toByteArray();
    const QByteArray publicKey = statement.value(QStringLiteral("publicKey")).toByteArray();
    // The statement must carry SHA-256 of the challenge, the same key id as the body, and a
    // signature over that hash by the public key it embeds.
    if (hash != QCryptographicHash::hash(challengeBytes, QCryptographicHash::Sha256) ||
        statement.value(QStringLiteral("keyId")).toString() != body.value(QStringLiteral("key_id")).toString() ||
        !SoftwareAppAttestService::verify(publicKey, hash, statement.value(QStringLiteral("signature")).toByteArray()))
        return badRequest("attestation does not verify");
    const QByteArray artifact = randomBytes(16);
    m_publicKeyByArtifact.insert(artifact, publicKey);
    // The token reply's JSON body is reopened and nested under irivoToken.
    const QJsonObject issued = QJsonDocument::fromJson(token().body).object();
    return HttpReply::json(200, QJsonObject{{QStringLiteral("artifact"), QString::fromLatin1(artifact.toBase64())},
                                            {QStringLiteral("irivoToken"), issued}});
}

HttpReply LoopbackAttestationService::assertion(const QJsonObject &body)
{
    ++m_assertionCount;
    if (m_failAssertions > 0) {
        --m_failAssertions;
        return HttpReply::bytes(m_assertionStatus, "assertion refused");
    }
    const QByteArray artifact = base64Field(body, "artifact");
    const QByteArray challengeBytes = base64Field(body, "challenge");
    // With the artifact tested first, an unknown artifact leaves the challenge open; artifacts are
    // never removed, so one serves any number of assertions.
    if (!m_publicKeyByArtifact.contains(artifact) || !m_openChallenges.remove(challengeBytes))
        return HttpReply::bytes(403, "unknown artifact or challenge");
    const QCborMap assertionMap = QCborValue::fromCbor(base64Field(body, "assertion")).toMap();
    const QByteArray hash = assertionMap.value(QStringLiteral("clientDataHash")).toByteArray();
    // The signed hash must be SHA-256 of the 16 artifact bytes followed by the 32 challenge bytes,
    // checked with the public key stored at attestation.
    if (hash != QCryptographicHash::hash(QByteArray(artifact + challengeBytes), QCryptographicHash::Sha256) ||
        !SoftwareAppAttestService::verify(m_publicKeyByArtifact.value(artifact), hash,
                                          assertionMap.value(QStringLiteral("signature")).toByteArray()))
        return HttpReply::bytes(403, "assertion does not verify");
    // An assertion answers with the bare token object, not nested as after an attestation.
    return token();
}

} // namespace tavi::testing

#include "moc_LoopbackAttestationService.cpp"
