#include "KVSSessionFetcher/ServerTrust.h"

namespace tavi::net {

bool ServerTrust::evaluate() const
{
    if (chain.isEmpty()) {
        return false;
    }
    return QSslCertificate::verify(chain, host).isEmpty();
}

} // namespace tavi::net
