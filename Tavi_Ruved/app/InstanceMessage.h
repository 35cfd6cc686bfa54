#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tavi {

// What a second start of the app hands to the one already running: its URLs (a browser
// callback), a request to quit, or, with nothing else to say, a reopen.
struct InstanceMessage {
    enum class Kind { reopen, quit, openURLs };

    // More than any callback URL needs; a longer message is not ours and is dropped.
    static constexpr qsizetype maxBytes = 8 * 1024;

    Kind kind = Kind::reopen;
    QList<QUrl> urls;

    static InstanceMessage reopen() { return {Kind::reopen, {}}; }
    static InstanceMessage quit() { return {Kind::quit, {}}; }
    static InstanceMessage openURLs(QList<QUrl> urls) { return {Kind::openURLs, std::move(urls)}; }

    // The command line after the program name: "--quit", else every argument that is
    // an absolute URL, else a reopen.
    static InstanceMessage fromArguments(const QStringList &arguments);

    // One line for the kind, then one line per URL.
    QByteArray encode() const;
    // Nothing for anything that is not a message of ours: too long, an unknown kind, or
    // a URL list without one usable URL. Unusable URL lines are left out.
    static std::optional<InstanceMessage> decode(const QByteArray &bytes);

    friend bool operator==(const InstanceMessage &, const InstanceMessage &) = default;
};

} // namespace tavi

Q_DECLARE_METATYPE(tavi::InstanceMessage)
