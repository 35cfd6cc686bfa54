#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QNetworkReply>
#include <QString>

namespace tavi::http {

// Failed below HTTP: no connection, a time-out, an abort, a refused redirect, a
// connection lost in the middle of an answer. Qt's errors for an HTTP status (403,
// 404, 500, ...) are not among them: the answer itself came.
bool isTransportError(QNetworkReply::NetworkError error);

// Qt can finish a reply without an error though the connection closed partway through
// a body whose length the server announced: when the socket is already gone as Qt reads
// on, it takes the close for the body's end. These tell such a reply from a whole one.
//
// True when an answer to `verb` with `status` and the raw Content-Length and
// Content-Encoding headers (empty when absent) announced more body than the
// `received` bytes. Answers that carry no body, and bodies Qt decompressed (the
// announced length is of the compressed bytes), cannot be judged and count as whole.
bool bodyEndedShort(QByteArrayView verb, int status, const QByteArray &contentLength, const QByteArray &contentEncoding,
                    qint64 received);

// The same for a finished `reply` of which `received` body bytes were read.
bool bodyEndedShort(const QNetworkReply &reply, qint64 received);

// The error text for an answer that ended short.
QString bodyEndedShortMessage();

} // namespace tavi::http
