#pragma once

#include "platform/core/Error.h"

#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace tavi::net {

// The transport's error domain and the codes the fetcher and its callers look at.
inline const QString kNSURLErrorDomain = QStringLiteral("NSURLErrorDomain");
inline const QString kNSURLErrorFailingURLStringErrorKey = QStringLiteral("NSErrorFailingURLStringKey");
inline const QString kNSCocoaErrorDomain = QStringLiteral("NSCocoaErrorDomain");

enum UrlErrorCode : qint64 {
    kUrlErrorUnknown = -1,
    kUrlErrorCancelled = -999,
    kUrlErrorTimedOut = -1001,
    kUrlErrorUnsupportedURL = -1002,
    kUrlErrorCannotFindHost = -1003,
    kUrlErrorCannotConnectToHost = -1004,
    kUrlErrorNetworkConnectionLost = -1005,
    kUrlErrorHTTPTooManyRedirects = -1007,
    // A redirect that cannot be followed; here, one that would carry the body to another origin.
    kUrlErrorRedirectNotFollowed = -1010,
    kUrlErrorNotConnectedToInternet = -1009,
    kUrlErrorCannotParseResponse = -1017,
    kUrlErrorRequestBodyStreamExhausted = -1021,
    kUrlErrorSecureConnectionFailed = -1200,
    kUrlErrorServerCertificateUntrusted = -1202,
    kUrlErrorCannotCreateFile = -3000,
};

// "No such file" of the file layer, for a missing upload body.
inline constexpr qint64 kFileReadNoSuchFileError = 260;

Error urlError(qint64 code, const QUrl &failingUrl, const QString &description = {});

// The transport error for a reply that ended with `error`, or a null Error when the
// reply carries an HTTP status: an answered request is not a transport failure.
Error mapNetworkError(QNetworkReply::NetworkError error, bool hasHttpStatus, bool trustWasRefused,
                      const QUrl &failingUrl, const QString &description);

} // namespace tavi::net
