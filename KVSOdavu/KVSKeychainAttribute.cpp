/*
 * The file-based attribute is one shared object, so identity tests in attribute sets find it; each
 * access-group call makes a new object.
 */
#include "KVSOdavu/KVSKeychainAttribute.h"

std::shared_ptr<const KVSKeychainAttribute> KVSKeychainAttribute::useFileBasedKeychain()
{
    static const auto shared = std::make_shared<const KVSKeychainAttribute>(UseFileBasedKeychain{});
    return shared;
}

std::shared_ptr<const KVSKeychainAttribute> KVSKeychainAttribute::keychainAccessGroupWithName(const QString &name)
{
    return std::make_shared<const KVSKeychainAttribute>(AccessGroup{name});
}
