/*
 * Pairs an HTTP response's metadata with its raw body bytes.
 */
#pragma once

#include "KVSSessionFetcher/UrlResponse.h"

#include <QByteArray>

namespace VAD {

struct VADURLSessionDataResponse {
    tavi::net::UrlResponse HTTPResponse;
    QByteArray HTTPBody;
};

} // namespace VAD
