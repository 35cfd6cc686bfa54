#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>

namespace tavi::testing {

// The committed test-only TLS material (testing/tls): a certificate for
// 127.0.0.1 and localhost, signed by a test CA that nothing trusts by itself.
QSslConfiguration loopbackServerTls();
QSslCertificate loopbackTestCa();
// A client configuration that trusts the test CA (and the system's roots).
QSslConfiguration clientTlsTrustingTestCa();

} // namespace tavi::testing
