#pragma once

#include "Tavi_Ruved/dictation/backend/TaviBackendClient.h"
#include "testing/backend/LoopbackBackend.h"

#include <QNetworkAccessManager>

#include <utility>

namespace tavi::testing {

// A client pointed at its own loopback backend; the members are declared in the order
// the client needs them built.
struct BackendClientFixture {
    explicit BackendClientFixture(TaviBackendClient::Options options)
        : client(config::UrlSetting{backend.url(), {}}, &network, std::move(options))
    {
    }

    LoopbackBackend backend;
    QNetworkAccessManager network;
    TaviBackendClient client;
};

} // namespace tavi::testing
