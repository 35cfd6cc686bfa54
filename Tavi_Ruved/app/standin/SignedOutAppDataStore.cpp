/*
 * Keeps nothing for a signed-out user: a dictation is dropped, and a note fails as empty when
 * blank, otherwise as needing sign-in.
 */
#include "Tavi_Ruved/app/standin/SignedOutAppDataStore.h"

#include "Tavi_Ruved/dictation/services/TaviBackendError.h"

namespace tavi {

void SignedOutAppDataStore::recordDictation(QString text, double audioSeconds)
{
    Q_UNUSED(text)
    Q_UNUSED(audioSeconds)
}

QCoro::Task<RuvedNote> SignedOutAppDataStore::createNote(QString text)
{
    if (text.trimmed().isEmpty())
        throw TaviBackendError::emptyResult();
    throw TaviBackendError::authRequired();
    co_return RuvedNote{};
}

} // namespace tavi
