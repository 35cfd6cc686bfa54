/*
 * Builds, describes and archives the client configuration. create() wraps the constructor in a
 * shared const object, and description() renders a debug string that includes the object's
 * address. archive() and decodeWithCoder() save and restore the four fields under fixed keys.
 */
#include "RiziriRuriDe/RRDConfiguration.h"

namespace {
// Optional values that are absent print as "(null)" in description().
QString orNil(const std::optional<QString> &value)
{
    return value.value_or(QStringLiteral("(null)"));
}
} // namespace

RRDConfiguration::RRDConfiguration(QString clientID, std::optional<QString> serverClientID,
                                   std::optional<QString> hostedDomain, std::optional<QString> openIDRealm)
    : m_clientID(std::move(clientID)),
      m_serverClientID(std::move(serverClientID)),
      m_hostedDomain(std::move(hostedDomain)),
      m_openIDRealm(std::move(openIDRealm))
{
}

std::shared_ptr<const RRDConfiguration> RRDConfiguration::create(QString clientID,
                                                                 std::optional<QString> serverClientID,
                                                                 std::optional<QString> hostedDomain,
                                                                 std::optional<QString> openIDRealm)
{
    return std::make_shared<const RRDConfiguration>(std::move(clientID), std::move(serverClientID),
                                                    std::move(hostedDomain), std::move(openIDRealm));
}

QString RRDConfiguration::description() const
{
    // For example, clientID "abc" with nothing else set gives "<RRDConfiguration: 0x…, clientID:
    // abc, serverClientID: (null), hostedDomain: (null), openIDRealm: (null)>", with the address
    // in lowercase hex.
    return QStringLiteral("<%1: %2, clientID: %3, serverClientID: %4, hostedDomain: %5, openIDRealm: %6>")
        .arg(className, QStringLiteral("0x%1").arg(quintptr(this), 0, 16), m_clientID, orNil(m_serverClientID),
             orNil(m_hostedDomain), orNil(m_openIDRealm));
}

tavi::KeyedArchiveWriter RRDConfiguration::archive() const
{
    tavi::KeyedArchiveWriter coder(className);
    coder.encodeString(QStringLiteral("clientID"), m_clientID);
    coder.encodeString(QStringLiteral("serverClientID"), m_serverClientID);
    coder.encodeString(QStringLiteral("hostedDomain"), m_hostedDomain);
    coder.encodeString(QStringLiteral("openIDRealm"), m_openIDRealm);
    return coder;
}

std::shared_ptr<const RRDConfiguration> RRDConfiguration::decodeWithCoder(const tavi::KeyedArchiveReader &coder)
{
    const auto clientID = coder.decodeString(QStringLiteral("clientID"));
    // The client id is the only required field, and an archive without it decodes to null. The
    // optional fields are passed on as decodeString returns them.
    if (!clientID)
        return nullptr;
    return create(*clientID, coder.decodeString(QStringLiteral("serverClientID")),
                  coder.decodeString(QStringLiteral("hostedDomain")),
                  coder.decodeString(QStringLiteral("openIDRealm")));
}
