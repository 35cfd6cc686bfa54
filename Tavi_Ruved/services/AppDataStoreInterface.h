#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"
#include "Tavi_Ruved/services/UserStats.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace tavi::engine {

// The signed-in user's data that a dictation reads and adds to. The account side
// implements it; one instance, main thread only.
class AppDataStoreInterface : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual UserStats stats() const = 0;
    // The custom spellings, in the user's order.
    virtual QStringList dictionary() const = 0;

    // Once per finished dictation, instruction or note: brings the month's recorded
    // seconds up to date at once and starts a refresh of the statistics.
    virtual void recordDictation(QString text, double audioSeconds) = 0;

    // Saves the trimmed text as a new note. An empty text throws
    // TaviBackendError::emptyResult(); other failures throw std::exception values whose
    // what() is shown to the user.
    virtual QCoro::Task<RuvedNote> createNote(QString text) = 0;

Q_SIGNALS:
    void statsChanged();
    void dictionaryChanged();
};

} // namespace tavi::engine
