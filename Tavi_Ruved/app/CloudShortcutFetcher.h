#pragma once

#include "Tavi_Ruved/account/ShortcutSettingsFetcher.h"

namespace tavi {

// A sign-in's shortcut read done by the document client the controller also saves through.
class CloudShortcutFetcher : public ShortcutSettingsFetcher {
public:
    // The client must outlive this object.
    explicit CloudShortcutFetcher(FirestoreShortcutSettings &client) : m_client(client) {}

    QCoro::Task<FirestoreShortcutSettings::ShortcutSettings> fetchShortcutSettings(QString uid,
                                                                                   QString idToken) override;

private:
    FirestoreShortcutSettings &m_client;
};

} // namespace tavi
