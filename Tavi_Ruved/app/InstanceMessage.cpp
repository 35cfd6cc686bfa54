/*
 * Converts between a second start's command line, a small line-based wire format and
 * InstanceMessage values. fromArguments chooses quit, the absolute URLs, or reopen. encode writes
 * a kind word followed by newline-separated, fully encoded URLs. decode checks the size, the kind
 * word and the line count, and keeps only lines that parse strictly as absolute URLs with a
 * scheme.
 */
#include "Tavi_Ruved/app/InstanceMessage.h"

namespace tavi {

namespace {

constexpr QByteArrayView reopenWord{"reopen"};
constexpr QByteArrayView quitWord{"quit"};
constexpr QByteArrayView openWord{"open"};

// Shared by fromArguments and decode, so both accept the same URLs. An empty line, such as the one
// after a trailing newline, yields nothing.
std::optional<QUrl> absoluteUrl(const QByteArray &encoded)
{
    if (encoded.isEmpty())
        return std::nullopt;
    const QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

InstanceMessage InstanceMessage::fromArguments(const QStringList &arguments)
{
    // --quit wins wherever it appears, even when URLs are also given.
    if (arguments.contains(QStringLiteral("--quit")))
        return quit();
    QList<QUrl> urls;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1Char('-')))
            continue;
        // Each argument is parsed strictly and re-encoded first, so a plain file name like
        // notes.txt has no scheme and is dropped.
        if (const std::optional<QUrl> url = absoluteUrl(QUrl(argument, QUrl::StrictMode).toEncoded()))
            urls.append(*url);
    }
    return urls.isEmpty() ? reopen() : openURLs(std::move(urls));
}

QByteArray InstanceMessage::encode() const
{
    switch (kind) {
    case Kind::reopen: return reopenWord.toByteArray();
    case Kind::quit: return quitWord.toByteArray();
    case Kind::openURLs: break;
    }
    QByteArray bytes = openWord.toByteArray();
    for (const QUrl &url : urls) {
        bytes += '\n';
        // Fully percent-encoded, so a URL can never carry a line break of its own.
        bytes += url.toEncoded(QUrl::FullyEncoded);
    }
    return bytes;
}

std::optional<InstanceMessage> InstanceMessage::decode(const QByteArray &bytes)
{
    if (bytes.size() > maxBytes)
        return std::nullopt;
    // split always returns at least one element, so first() is safe; empty input gives one empty
    // word and is rejected below.
    const QList<QByteArray> lines = bytes.split('\n');
    const QByteArray &word = lines.first();
    // A kind word with any further line, e.g. "reopen\n", is not a reopen, and it then fails the
    // open check.
    if (lines.size() == 1 && word == reopenWord)
        return reopen();
    if (lines.size() == 1 && word == quitWord)
        return quit();
    if (word != openWord)
        return std::nullopt;
    QList<QUrl> urls;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (const std::optional<QUrl> url = absoluteUrl(lines.at(i)))
            urls.append(*url);
    }
    // An open message with no usable URL, e.g. "open\nfoo", is rejected rather than treated as a
    // reopen.
    if (urls.isEmpty())
        return std::nullopt;
    return openURLs(std::move(urls));
}

} // namespace tavi
