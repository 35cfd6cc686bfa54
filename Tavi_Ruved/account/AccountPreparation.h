#pragma once

#include <QString>
#include <QtGlobal>

#include <QCoroTask>

namespace tavi {

// What a sign-in needs of the data store before the session is published: the user's
// documents made ready. Implemented by the store; throws std::exception values whose
// what() is shown to the user.
class AccountPreparation {
public:
    AccountPreparation() = default;
    Q_DISABLE_COPY_MOVE(AccountPreparation)
    virtual ~AccountPreparation() = default;

    virtual QCoro::Task<> prepareAccount(QString uid, QString idToken) = 0;
};

} // namespace tavi
