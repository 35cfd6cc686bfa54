#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVariantMap>

#include <optional>
#include <utility>

// A multi-valued parameter list: parsed from a redirect's query, written as a query
// string or a form body. Names keep the order in which they first appeared.
class ODRURLQueryComponent {
public:
    ODRURLQueryComponent() = default;
    explicit ODRURLQueryComponent(const QUrl &url);

    // RFC 3986 query characters less "=", "&" and "+": everything else is escaped.
    static QByteArray URLParamValueAllowedCharacters();

    QStringList parameters() const { return m_names; }
    // A name with one value maps to a string, with several to a list of strings.
    QVariantMap dictionaryValue() const;
    std::optional<QStringList> valuesForParameter(const QString &name) const;
    void addParameter(const QString &name, const QString &value);
    void addParameters(const QVariantMap &parameters);
    QList<std::pair<QString, QString>> queryItems() const;
    QString percentEncodedQueryString() const;
    QString URLEncodedParameters() const;
    QUrl URLByReplacingQueryInURL(const QUrl &url) const;
    QString description() const;

private:
    QStringList m_names;
    QHash<QString, QStringList> m_values;
};
