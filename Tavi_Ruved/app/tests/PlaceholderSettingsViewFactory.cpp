/*
 * Builds a stack of three plain-text pages and keeps the shown page in step with the sign-in state
 * and both permissions. One chooser picks the page; each session or permission change reruns it.
 * The view then asks for a session restore and a permission refresh.
 */
#include "PlaceholderSettingsViewFactory.h"

#include "Tavi_Ruved/dictation/permissions/PermissionCoordinator.h"
#include "Tavi_Ruved/services/AuthManagerInterface.h"

#include <QLabel>
#include <QStackedWidget>

using namespace Qt::StringLiterals;

namespace tavi {

const QString PlaceholderSettingsViewFactory::signInPageName = u"signIn"_s;
const QString PlaceholderSettingsViewFactory::permissionsPageName = u"permissions"_s;
const QString PlaceholderSettingsViewFactory::shellPageName = u"shell"_s;

namespace {

QLabel *page(const QString &name, const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // The object name is the page's public name, so a test can tell which page is current.
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

QWidget *PlaceholderSettingsViewFactory::createSettingsView(AppController &controller,
                                                            engine::AuthManagerInterface &auth,
                                                            PermissionCoordinator &permissions, QWidget *parent)
{
    Q_UNUSED(controller)
    auto *stack = new QStackedWidget(parent);
    QLabel *signIn = page(signInPageName, u"Sign in to Tavi Voviz"_s, stack);
    QLabel *setUp = page(permissionsPageName, u"Allow the microphone and pasting to start dictating"_s, stack);
    QLabel *shell = page(shellPageName, u"Tavi Voviz is ready"_s, stack);
    stack->addWidget(signIn);
    stack->addWidget(setUp);
    stack->addWidget(shell);

    // Sign-in comes first: signed out, the sign-in page shows whatever the permissions. Signed in,
    // the microphone and accessibility must both be granted to reach the shell.
    const auto update = [stack, signIn, setUp, shell, &auth, &permissions] {
        if (!auth.isSignedIn())
            stack->setCurrentWidget(signIn);
        else if (!permissions.microphoneGranted() || !permissions.accessibilityGranted())
            stack->setCurrentWidget(setUp);
        else
            stack->setCurrentWidget(shell);
    };
    // With the stack as context, each connection ends when the stack is destroyed, so the captured
    // page pointers are never used after it.
    QObject::connect(&auth, &engine::AuthManagerInterface::sessionChanged, stack, update);
    QObject::connect(&permissions, &PermissionCoordinator::microphoneGrantedChanged, stack, update);
    QObject::connect(&permissions, &PermissionCoordinator::accessibilityGrantedChanged, stack, update);
    // The connections only react to later changes, so this first call sets the page the stack
    // opens on.
    update();
    // As the screens' root does when it appears.
    auth.restoreSession();
    permissions.refreshPermissions();
    return stack;
}

} // namespace tavi
