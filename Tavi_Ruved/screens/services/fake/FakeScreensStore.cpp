/*
 * Keeps the user's notes, phrases, dictionary, stats, loading flag, error and pending writes in
 * memory, and emits the store's change signals only through its setters. Each public call is
 * logged first through record(). The asynchronous calls then go through wait(), which returns at
 * once when not held, and otherwise parks the call on a PendingCall until settleNext() resumes it
 * with an optional failure. A failure becomes the error message, and a failed delete leaves its
 * list untouched. Adds are synchronous and are refused instead with the message given to
 * failAddsWith().
 */
#include "Tavi_Ruved/screens/services/fake/FakeScreensStore.h"

#include <QCoroSignal>

using namespace Qt::StringLiterals;

namespace tavi::screens {

void FakeScreensStore::record(const QString &call)
{
    calls.append(call);
    if (journal)
        journal->append(call);
}

// When not held, no PendingCall is made, and the caller carries on without suspending.
QCoro::Task<std::optional<QString>> FakeScreensStore::wait(QString what)
{
    if (!m_held)
        co_return std::nullopt;
    QPointer<PendingCall> call = new PendingCall(what, this);
    m_pending.append(call);
    co_await qCoro(call.data(), &PendingCall::settled);
    const std::optional<QString> failure = call ? call->failure : std::nullopt;
    if (call)
        call->deleteLater();
    co_return failure;
}

int FakeScreensStore::pendingCount() const
{
    int count = 0;
    for (const QPointer<PendingCall> &call : m_pending)
        count += call ? 1 : 0;
    return count;
}

void FakeScreensStore::settleNext(std::optional<QString> failure)
{
    // Entries whose PendingCall is already gone are skipped, so a settle always reaches a live
    // waiter if there is one.
    while (!m_pending.isEmpty()) {
        QPointer<PendingCall> call = m_pending.takeFirst();
        if (call) {
            call->settle(std::move(failure));
            return;
        }
    }
}

// This pairs with reloadAll(): loading is raised and the old error cleared here, and lowered there
// only after its wait ends. A held reload therefore shows isLoading true until the test settles
// it.
void FakeScreensStore::beginReload()
{
    record(u"beginReload"_s);
    setLoading(true);
    setErrorMessage(std::nullopt);
}

QCoro::Task<> FakeScreensStore::reloadAll()
{
    record(u"reloadAll"_s);
    const std::optional<QString> failure = co_await wait(u"reloadAll"_s);
    // A failed reload sets the error, but loading is still cleared below.
    if (failure)
        setErrorMessage(failure);
    setLoading(false);
}

// The loading flag is left as it is; only the data, the error and the pending writes are emptied,
// each emitting its change signal.
void FakeScreensStore::reset()
{
    record(u"reset"_s);
    setNotes({});
    setPhrases({});
    setDictionary({});
    setStats({});
    setErrorMessage(std::nullopt);
    setPendingWrites({});
}

QCoro::Task<> FakeScreensStore::refreshLibrary()
{
    record(u"refreshLibrary"_s);
    const std::optional<QString> failure = co_await wait(u"refreshLibrary"_s);
    if (failure)
        setErrorMessage(failure);
}

void FakeScreensStore::addPhrase(QString text)
{
    record(u"addPhrase:"_s + text);
    const QString trimmed = text.trimmed();
    // Blank or whitespace-only text is logged but adds nothing and emits no signal. It is not
    // reported through addFailed either.
    if (trimmed.isEmpty())
        return;
    if (m_addFailure) {
        setErrorMessage(m_addFailure);
        Q_EMIT addFailed(trimmed);
        return;
    }
    QList<PhraseRow> phrases = m_phrases;
    // The id comes from the count after the add: with two rows, the new row is "phrase-3". Every
    // new phrase starts with a useCount of 0.
    phrases.append({u"phrase-%1"_s.arg(phrases.size() + 1), trimmed, 0});
    setPhrases(phrases);
}

void FakeScreensStore::addTerm(QString text)
{
    record(u"addTerm:"_s + text);
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    if (m_addFailure) {
        setErrorMessage(m_addFailure);
        Q_EMIT addFailed(trimmed);
        return;
    }
    // A term already there is not added again, and nothing changes.
    if (m_dictionary.contains(trimmed, Qt::CaseInsensitive))
        return;
    // The term is kept in the case it was typed in, after trimming.
    setDictionary(m_dictionary + QStringList{trimmed});
}

QCoro::Task<> FakeScreensStore::deletePhrase(PhraseRow phrase)
{
    record(u"deletePhrase:"_s + phrase.id);
    const std::optional<QString> failure = co_await wait(u"deletePhrase"_s);
    if (failure) {
        setErrorMessage(failure);
        co_return;
    }
    QList<PhraseRow> phrases = m_phrases;
    // Every row with this id is removed. An id that is not there leaves the list as it was, but
    // phrasesChanged is still emitted.
    phrases.removeIf([&](const PhraseRow &p) { return p.id == phrase.id; });
    setPhrases(phrases);
}

QCoro::Task<> FakeScreensStore::deleteTerm(QString term)
{
    record(u"deleteTerm:"_s + term);
    const std::optional<QString> failure = co_await wait(u"deleteTerm"_s);
    if (failure) {
        setErrorMessage(failure);
        co_return;
    }
    QStringList terms = m_dictionary;
    // The match ignores case: deleting "qt" removes a stored "Qt".
    terms.removeIf([&](const QString &t) { return t.compare(term, Qt::CaseInsensitive) == 0; });
    setDictionary(terms);
}

void FakeScreensStore::setNotes(QList<RuvedNote> notes)
{
    m_notes = std::move(notes);
    Q_EMIT notesChanged();
}

void FakeScreensStore::setPhrases(QList<PhraseRow> phrases)
{
    m_phrases = std::move(phrases);
    Q_EMIT phrasesChanged();
}

void FakeScreensStore::setDictionary(QStringList terms)
{
    m_dictionary = std::move(terms);
    Q_EMIT dictionaryChanged();
}

void FakeScreensStore::setStats(UserStats stats)
{
    m_stats = std::move(stats);
    Q_EMIT statsChanged();
}

// Unlike the list setters, the flag, error and pending-writes setters emit only when the value
// really changes.
void FakeScreensStore::setLoading(bool loading)
{
    if (m_loading == loading)
        return;
    m_loading = loading;
    Q_EMIT isLoadingChanged();
}

void FakeScreensStore::setErrorMessage(std::optional<QString> message)
{
    if (m_error == message)
        return;
    m_error = std::move(message);
    Q_EMIT errorMessageChanged();
}

void FakeScreensStore::setPendingWrites(PendingWrites writes)
{
    if (m_pendingWrites == writes)
        return;
    m_pendingWrites = writes;
    Q_EMIT pendingWritesChanged();
}

} // namespace tavi::screens

#include "moc_FakeScreensStore.cpp"
