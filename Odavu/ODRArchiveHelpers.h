#pragma once

#include "Odavu/KeyedArchiveReader.h"

#include <QVariantMap>

// Dictionaries of strings, the shape of every request's extra parameters and headers.
namespace ODRArchiveHelpers {

inline QVariantMap decodeStringDictionary(const tavi::KeyedArchiveReader &coder, const QString &key)
{
    using P = tavi::KeyedArchiveReader::PlistType;
    const auto value = coder.decodePlist(key, tavi::KeyedArchiveReader::PlistTypes(P::Dictionary) | P::String);
    if (!value || value->metaType().id() != QMetaType::QVariantMap)
        return {};
    return value->toMap();
}

inline QVariantMap decodeJSONDictionary(const tavi::KeyedArchiveReader &coder, const QString &key)
{
    const auto value = coder.decodePlist(key, tavi::KeyedArchiveReader::jsonTypes());
    if (!value || value->metaType().id() != QMetaType::QVariantMap)
        return {};
    return value->toMap();
}

// An object stored under `key`, read only when it is of class T.
template<typename T>
auto decodeNested(const tavi::KeyedArchiveReader &coder, const QString &key) -> decltype(T::decodeWithCoder(coder))
{
    const auto object = coder.decodeObject(key, {T::className});
    if (!object)
        return {};
    return T::decodeWithCoder(*object);
}

} // namespace ODRArchiveHelpers
