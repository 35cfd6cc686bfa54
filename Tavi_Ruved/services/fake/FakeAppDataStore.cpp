/*
 * Keeps recorded dictations and created notes in memory, and emits the change signal whenever a
 * test replaces the stats or the dictionary.
 */
#include "Tavi_Ruved/services/fake/FakeAppDataStore.h"

#include "Tavi_Ruved/services/TaviBackendError.h"

#include <stdexcept>

namespace tavi {

void FakeAppDataStore::recordDictation(QString text, double audioSeconds)
{
    m_recorded.append(RecordedDictation{text, audioSeconds});
}

QCoro::Task<RuvedNote> FakeAppDataStore::createNote(QString text)
{
    // The empty check runs before the injected failure, so whitespace-only text throws emptyResult
    // even while failCreateNoteWith is set.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw TaviBackendError::emptyResult();
    if (m_createNoteFailure)
        throw std::runtime_error(m_createNoteFailure->toStdString());
    // The id counts from the list size before the prepend, so the third note is "note-3", and it
    // goes to the front of notes().
    RuvedNote note{QStringLiteral("note-%1").arg(m_notes.size() + 1), trimmed, QDateTime::currentDateTimeUtc()};
    m_notes.prepend(note);
    co_return note;
}

void FakeAppDataStore::setStats(const UserStats &stats)
{
    m_stats = stats;
    Q_EMIT statsChanged();
}

void FakeAppDataStore::setDictionary(const QStringList &terms)
{
    m_dictionary = terms;
    Q_EMIT dictionaryChanged();
}

} // namespace tavi

#include "moc_FakeAppDataStore.cpp"
