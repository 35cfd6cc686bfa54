#pragma once

#include <QCborMap>
#include <QString>

#include <functional>
#include <memory>

namespace VZV {

// An object that can be kept in the keychain: it names its class and writes its
// fields into a CBOR map. Reading names the class expected, so a stored object of
// another class is refused instead of being misread.
class VZVSecureCoding {
public:
    virtual ~VZVSecureCoding() = default;
    virtual QString className() const = 0;
    virtual QCborMap encodeWithCoder() const = 0;
};

using VZVObject = std::shared_ptr<const VZVSecureCoding>;

// The class a read expects: its archived name and how to rebuild it. `decode`
// answers null for a record that does not hold a valid object.
struct VZVObjectClass {
    QString name;
    std::function<VZVObject(const QCborMap &)> decode;
};

} // namespace VZV
