#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <variant>

// Selects the legacy (file-based) keychain or names an access group. Attributes are
// compared by identity: the file-based one is a single shared object.
class KVSKeychainAttribute {
public:
    struct UseFileBasedKeychain {};
    struct AccessGroup {
        QString name;
    };
    using Attribute = std::variant<UseFileBasedKeychain, AccessGroup>;

    static std::shared_ptr<const KVSKeychainAttribute> useFileBasedKeychain();
    static std::shared_ptr<const KVSKeychainAttribute> keychainAccessGroupWithName(const QString &name);

    const Attribute &attribute() const { return m_attribute; }

    explicit KVSKeychainAttribute(Attribute attribute) : m_attribute(std::move(attribute)) {}

private:
    Attribute m_attribute;
};

using KVSKeychainAttributePtr = std::shared_ptr<const KVSKeychainAttribute>;
// In insertion order; identity decides membership.
using KVSKeychainAttributeSet = QList<KVSKeychainAttributePtr>;

namespace KVSOdavu {
using KeychainAttribute = KVSKeychainAttribute;
}
