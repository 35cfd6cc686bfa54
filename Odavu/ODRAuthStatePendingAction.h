/*
 * Pairs a caller's fresh-token action with the context object whose thread should run it. The
 * context is held through QPointer, so it reads null once that object is destroyed, and
 * finishRefresh then skips the action.
 */
#pragma once

#include "platform/core/Error.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

// A caller's fresh-token action and the thread (the context object's) it runs on.
class ODRAuthStatePendingAction {
public:
    using Action = std::function<void(std::optional<QString> accessToken, std::optional<QString> idToken,
                                      std::optional<tavi::Error> error)>;

    ODRAuthStatePendingAction(Action action, QObject *dispatchQueue)
        : m_action(std::move(action)),
          m_queue(dispatchQueue)
    {
    }

    const Action &action() const { return m_action; }
    QObject *dispatchQueue() const { return m_queue; }

private:
    Action m_action;
    QPointer<QObject> m_queue;
};
