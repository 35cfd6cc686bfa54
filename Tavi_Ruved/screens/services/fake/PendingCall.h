#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace tavi::screens {

// One held call of a fake: the call waits on its own object, which is settled once, so
// no awaiter ever listens to a sender that outlives the wait.
class PendingCall : public QObject {
    Q_OBJECT
public:
    PendingCall(QString name, QObject *parent) : QObject(parent), what(std::move(name)) {}

    const QString what;
    std::optional<QString> failure;

    void settle(std::optional<QString> withFailure)
    {
        failure = std::move(withFailure);
        Q_EMIT settled();
    }

Q_SIGNALS:
    void settled();
};

} // namespace tavi::screens
