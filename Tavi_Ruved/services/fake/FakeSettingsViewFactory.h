/*
 * A view factory for tests that builds no real screen. It counts its calls, records the objects
 * the last call received and keeps the last view it created.
 */
#pragma once

#include "Tavi_Ruved/services/SettingsViewFactory.h"

#include <QPointer>
#include <QWidget>

namespace tavi {

// Hands out a plain widget and remembers what the view was built over.
class FakeSettingsViewFactory : public SettingsViewFactory {
public:
    QWidget *createSettingsView(AppController &controller, engine::AuthManagerInterface &auth,
                                PermissionCoordinator &permissions, QWidget *parent) override
    {
        ++m_createCount;
        m_controller = &controller;
        m_auth = &auth;
        m_permissions = &permissions;
        // The widget is owned by parent when one is given; the factory never deletes it.
        m_lastView = new QWidget(parent);
        return m_lastView;
    }

    int createCount() const { return m_createCount; }
    AppController *controller() const { return m_controller; }
    engine::AuthManagerInterface *auth() const { return m_auth; }
    PermissionCoordinator *permissions() const { return m_permissions; }
    QWidget *lastView() const { return m_lastView; }

private:
    int m_createCount = 0;
    // Plain pointers from the last call; the caller keeps these objects alive.
    AppController *m_controller = nullptr;
    engine::AuthManagerInterface *m_auth = nullptr;
    PermissionCoordinator *m_permissions = nullptr;
    // QPointer turns null once the view is deleted, so lastView() cannot return a dangling widget.
    QPointer<QWidget> m_lastView;
};

} // namespace tavi
