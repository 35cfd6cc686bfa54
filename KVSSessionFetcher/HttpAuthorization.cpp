/*
 * Builds Authorization header values: Basic ones from a user and password, and Digest ones that
 * answer a server's challenge. challengeParameters splits a challenge into lowercase names and
 * unquoted values. digest reads these to pick MD5 or SHA-256, to decide whether qop=auth applies,
 * and to compute the response hash.
 */
#include "KVSSessionFetcher/HttpAuthorization.h"

#include <QCryptographicHash>

namespace tavi::net {

QByteArray HttpAuthorization::basic(const UrlCredential &credential)
{
    // For user "a" and password "b", the text "a:b" encodes to "Basic YTpi".
    return "Basic " + (credential.user + u':' + credential.password).toUtf8().toBase64();
}

QMap<QByteArray, QByteArray> HttpAuthorization::challengeParameters(const QByteArray &header)
{
    QMap<QByteArray, QByteArray> parameters;
    const qsizetype space = header.indexOf(' ');
    // The scheme word before the first space is skipped, and a header with no space yields no
    // parameters.
    const QByteArray rest = space < 0 ? QByteArray() : header.mid(space + 1);
    qsizetype i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == ',')) {
            ++i;
        }
        const qsizetype equals = rest.indexOf('=', i);
        // A trailing token with no '=' ends parsing, and the parameters found so far are kept.
        if (equals < 0) {
            break;
        }
        const QByteArray name = rest.mid(i, equals - i).trimmed().toLower();
        i = equals + 1;
        QByteArray value;
        if (i < rest.size() && rest[i] == '"') {
            ++i;
            while (i < rest.size() && rest[i] != '"') {
                // A backslash escapes the next character, so `a\"b` inside quotes gives the value
                // a"b.
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    ++i;
                }
                value += rest[i++];
            }
            // An unterminated quote runs to the end of the header, and the loop then stops.
            ++i; // closing quote
        } else {
            const qsizetype end = rest.indexOf(',', i);
            // For the input `algorithm=MD5, qop="auth"`, this branch yields algorithm → MD5 and
            // stops at the comma.
            value = rest.mid(i, end < 0 ? -1 : end - i).trimmed();
            i = end < 0 ? rest.size() : end;
        }
        // A repeated name replaces its earlier value.
        parameters.insert(name, value);
    }
    return parameters;
}

std::optional<QByteArray> HttpAuthorization::digest(const QByteArray &challengeHeader, const UrlCredential &credential,
                                                    const QByteArray &method, const QByteArray &uri,
                                                    const QByteArray &clientNonce)
{
    const auto parameters = challengeParameters(challengeHeader);
    const QByteArray nonce = parameters.value("nonce");
    const QByteArray realm = parameters.value("realm");
    // A missing algorithm counts as MD5. The value is echoed back in the header exactly as the
    // server sent it.
    const QByteArray algorithm = parameters.value("algorithm", "MD5");
    // Without a nonce, no response can be computed.
    if (nonce.isEmpty()) {
        return std::nullopt;
    }
    QCryptographicHash::Algorithm hash;
    if (algorithm.compare("MD5", Qt::CaseInsensitive) == 0) {
        hash = QCryptographicHash::Md5;
    } else if (algorithm.compare("SHA-256", Qt::CaseInsensitive) == 0) {
        hash = QCryptographicHash::Sha256;
    } else {
        return std::nullopt;
    }
    const auto h = [hash](const QByteArray &text) -> QByteArray {
        return QCryptographicHash::hash(text, hash).toHex();
    };
    bool qopAuth = false;
    if (parameters.contains("qop")) {
        for (const QByteArray &offered : parameters.value("qop").split(',')) {
            // An offer such as "auth,auth-int" is accepted, because one of its entries is exactly
            // "auth".
            qopAuth = qopAuth || offered.trimmed() == "auth";
        }
        if (!qopAuth) {
            return std::nullopt; // only "auth-int" offered
        }
    }
    const QByteArray ha1 = h(credential.user.toUtf8() + ':' + realm + ':' + credential.password.toUtf8());
    const QByteArray ha2 = h(method + ':' + uri);
    // The nonce count is fixed at 1, so every header is built as the first use of its nonce.
    const QByteArray count = "00000001";
    // With qop=auth, the nonce count and the client nonce enter the hash. Without qop, only the
    // nonce joins the two inner hashes.
    const QByteArray response = qopAuth ? h(ha1 + ':' + nonce + ':' + count + ':' + clientNonce + ":auth:" + ha2)
                                        : h(ha1 + ':' + nonce + ':' + ha2);
    const auto quoted = [](const QByteArray &value) -> QByteArray {
        QByteArray escaped = value;
        // Backslashes are escaped first, so the backslashes added before quotes are not doubled.
        escaped.replace('\\', "\\\\").replace('"', "\\\"");
        return '"' + escaped + '"';
    };
    QByteArray header = "Digest username=" + quoted(credential.user.toUtf8()) + ", realm=" + quoted(realm) +
                        ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri) + ", algorithm=" + algorithm +
                        ", response=" + quoted(response);
    if (qopAuth) {
        header += ", qop=auth, nc=" + count + ", cnonce=" + quoted(clientNonce);
    }
    if (parameters.contains("opaque")) {
        // The opaque value is sent back only when the challenge carried one.
        header += ", opaque=" + quoted(parameters.value("opaque"));
    }
    return header;
}

} // namespace tavi::net
