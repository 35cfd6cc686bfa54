#include "KVSSessionFetcher/UrlError.h"

namespace tavi::net {

Error urlError(qint64 code, const QUrl &failingUrl, const QString &description)
{
    QVariantMap info;
    info.insert(kNSURLErrorFailingURLStringErrorKey, failingUrl.toString(QUrl::FullyEncoded));
    if (!description.isEmpty()) {
        info.insert(Error::localizedDescriptionKey, description);
    }
    return Error(kNSURLErrorDomain, code, info);
}

Error mapNetworkError(QNetworkReply::NetworkError error, bool hasHttpStatus, bool trustWasRefused,
                      const QUrl &failingUrl, const QString &description)
{
    using E = QNetworkReply;
    if (error == E::NoError) {
        return {};
    }
    const int value = static_cast<int>(error);
    // Content, protocol and server errors are how Qt reports 4xx and 5xx answers.
    const bool statusError = (value >= 201 && value <= 299) || error == E::ProtocolInvalidOperationError ||
                             error == E::ProxyAuthenticationRequiredError || (value >= 401 && value <= 499);
    if (hasHttpStatus && statusError) {
        return {};
    }
    qint64 code = kUrlErrorUnknown;
    switch (error) {
    case E::OperationCanceledError: code = kUrlErrorCancelled; break;
    case E::TimeoutError:
    case E::ProxyTimeoutError: code = kUrlErrorTimedOut; break;
    case E::RemoteHostClosedError:
    case E::ProxyConnectionClosedError: code = kUrlErrorNetworkConnectionLost; break;
    case E::HostNotFoundError:
    case E::ProxyNotFoundError: code = kUrlErrorCannotFindHost; break;
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError: code = kUrlErrorCannotConnectToHost; break;
    case E::SslHandshakeFailedError:
        code = trustWasRefused ? kUrlErrorServerCertificateUntrusted : kUrlErrorSecureConnectionFailed;
        break;
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError: code = kUrlErrorNotConnectedToInternet; break;
    case E::ContentReSendError: code = kUrlErrorRequestBodyStreamExhausted; break;
    case E::ProtocolUnknownError: code = kUrlErrorUnsupportedURL; break;
    case E::ProtocolFailure: code = kUrlErrorCannotParseResponse; break;
    default: break;
    }
    return urlError(code, failingUrl, description);
}

} // namespace tavi::net
