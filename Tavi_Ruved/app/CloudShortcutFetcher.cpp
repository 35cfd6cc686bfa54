/*
 * Passes a sign-in's shortcut fetch straight to the shared document client, moving the uid and
 * token into its call.
 */
#include "Tavi_Ruved/app/CloudShortcutFetcher.h"

namespace tavi {

QCoro::Task<FirestoreShortcutSettings::ShortcutSettings> CloudShortcutFetcher::fetchShortcutSettings(QString uid,
                                                                                                     QString idToken)
{
    return m_client.fetchShortcutSettings(std::move(uid), std::move(idToken));
}

} // namespace tavi
