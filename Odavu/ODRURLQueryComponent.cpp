/*
 * Stores parameters as an ordered name list plus a hash from each name to its values, so repeated
 * names keep every value and output follows the order of first appearance. The URL constructor
 * parses a query, and addParameter and addParameters append to it. Every output form (items,
 * dictionary, encoded string, replaced URL) walks m_names and then each name's values.
 */
#include "Odavu/ODRURLQueryComponent.h"

#include <QJsonDocument>

namespace {
// The sub-delimiters and other characters a query keeps unescaped, besides the
// unreserved ones that toPercentEncoding never escapes.
const QByteArray kQueryExtras = QByteArrayLiteral("!$'()*,;:@/?");

QString encode(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(kQueryExtras));
}
} // namespace

ODRURLQueryComponent::ODRURLQueryComponent(const QUrl &url)
{
    QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty())
        return;
    // A plus sign is read as an encoded space before decoding, so a literal plus must arrive as
    // %2B.
    query.replace(QLatin1Char('+'), QStringLiteral("%20"));
    const QStringList pieces = query.split(QLatin1Char('&'));
    for (const QString &piece : pieces) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        // A piece without "=" is dropped, so "a&b=1" yields only b.
        if (eq < 0)
            continue;
        // Malformed escapes stay as written: only well-formed ones are decoded.
        const QString name = QUrl::fromPercentEncoding(piece.left(eq).toLatin1());
        const QString value = QUrl::fromPercentEncoding(piece.mid(eq + 1).toLatin1());
        // Repeated names accumulate: "a=1&a=2" gives a with the values 1 and 2.
        addParameter(name, value);
    }
}

QByteArray ODRURLQueryComponent::URLParamValueAllowedCharacters()
{
    // Unreserved characters plus kQueryExtras: the same set that encode leaves unescaped.
    QByteArray set = QByteArrayLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    set += kQueryExtras;
    return set;
}

QVariantMap ODRURLQueryComponent::dictionaryValue() const
{
    QVariantMap result;
    for (const QString &name : m_names) {
        const QStringList &values = m_values[name];
        // One value becomes a string and several become a QStringList, so a=1&a=2 maps a to ["1",
        // "2"].
        if (values.size() == 1)
            result.insert(name, values.first());
        else
            result.insert(name, QVariant(values));
    }
    return result;
}

std::optional<QStringList> ODRURLQueryComponent::valuesForParameter(const QString &name) const
{
    const auto it = m_values.constFind(name);
    if (it == m_values.constEnd())
        return std::nullopt;
    // An unknown name gives none, which is distinct from a name that is present.
    return *it;
}

void ODRURLQueryComponent::addParameter(const QString &name, const QString &value)
{
    auto it = m_values.find(name);
    if (it == m_values.end()) {
        m_names.append(name);
        m_values.insert(name, QStringList{value});
    } else {
        it->append(value);
    }
}

void ODRURLQueryComponent::addParameters(const QVariantMap &parameters)
{
    // Values go through QVariant::toString, so a value with no string form is added as an empty
    // string.
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        addParameter(it.key(), it.value().toString());
}

QList<std::pair<QString, QString>> ODRURLQueryComponent::queryItems() const
{
    QList<std::pair<QString, QString>> items;
    for (const QString &name : m_names)
        for (const QString &value : m_values[name])
            items.append({name, value});
    return items;
}

QString ODRURLQueryComponent::percentEncodedQueryString() const
{
    return URLEncodedParameters();
}

QString ODRURLQueryComponent::URLEncodedParameters() const
{
    QStringList pairs;
    for (const auto &[name, value] : queryItems())
        pairs.append(encode(name) + QLatin1Char('=') + encode(value));
    return pairs.join(QLatin1Char('&'));
}

QUrl ODRURLQueryComponent::URLByReplacingQueryInURL(const QUrl &url) const
{
    QUrl result = url;
    // Replaces the whole query, dropping any parameters the URL had; in StrictMode an invalid
    // string makes the URL invalid instead of being corrected.
    result.setQuery(URLEncodedParameters(), QUrl::StrictMode);
    return result;
}

QString ODRURLQueryComponent::description() const
{
    return QStringLiteral("<ODRURLQueryComponent: %1, parameters: %2>")
        .arg(QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(this), 0, 16),
             QString::fromUtf8(QJsonDocument::fromVariant(dictionaryValue()).toJson(QJsonDocument::Compact)));
}
