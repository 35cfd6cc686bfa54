#pragma once

#include "Tavi_Ruved/services/FirestoreShortcutSettings.h"

#include <QList>
#include <QObject>

namespace tavi {

// The cloud settings document in memory. A test can hold reads in flight to play a
// slow network, and sees every save.
class FakeFirestoreShortcutSettings : public QObject, public FirestoreShortcutSettings {
    Q_OBJECT
public:
    struct Save {
        QString uid;
        QString globalShortcut;
        QString instructionShortcut;
        QString idToken;

        bool operator==(const Save &) const = default;
    };

    using QObject::QObject;

    QCoro::Task<ShortcutSettings> fetchShortcutSettings(QString uid, QString idToken) override;
    QCoro::Task<> saveShortcutSettings(QString uid, QString globalShortcut, QString instructionShortcut,
                                       QString idToken) override;

    // What a read returns (absent texts by default). A save updates it too.
    void setDocument(const ShortcutSettings &document) { m_document = document; }
    ShortcutSettings document() const { return m_document; }

    // Reads and saves fail with this text; nothing clears it but another call.
    void failWith(std::optional<QString> message) { m_failure = std::move(message); }

    // Reads started while held wait until releaseFetches(), then answer with the
    // document as it is at the release.
    void holdFetches(bool hold) { m_holdFetches = hold; }
    void releaseFetches() { Q_EMIT fetchesReleased(); }
    int pendingFetchCount() const { return m_pendingFetchCount; }

    int fetchCount() const { return m_fetchCount; }
    QList<Save> saves() const { return m_saves; }

Q_SIGNALS:
    void fetchesReleased();

private:
    ShortcutSettings m_document;
    std::optional<QString> m_failure;
    bool m_holdFetches = false;
    int m_pendingFetchCount = 0;
    int m_fetchCount = 0;
    QList<Save> m_saves;
};

} // namespace tavi
