/*
 * Builds X11AccessibilityTrust against a real X connection, or none, and an environment holding at
 * most one variable. It checks whether pasting is trusted and which reason is given. It also
 * checks which explanation reaches the message callback from showTrustPrompt and from
 * explainTrust.
 */
#include "platform/desktop/x11/X11AccessibilityTrust.h"
#include "platform/desktop/x11/X11Connection.h"

#include <QTest>

using namespace tavi::desktop;
using namespace Qt::StringLiterals;

class TestX11AccessibilityTrust : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void trust_data()
    {
        QTest::addColumn<bool>("withXServer");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("reason"); // empty: trusted

        QTest::newRow("an X11 session whose server offers XTEST") << true << QString() << QString() << QString();
        QTest::newRow("an X11 session that says so") << true << u"XDG_SESSION_TYPE"_s << u"x11"_s << QString();
        QTest::newRow("a Wayland session, even with its X11 server reachable")
            << true << u"XDG_SESSION_TYPE"_s << u"wayland"_s << u"Pasting into other apps needs an X11 session."_s;
        QTest::newRow("a Wayland display in the environment")
            << true << u"WAYLAND_DISPLAY"_s << u"wayland-0"_s << u"Pasting into other apps needs an X11 session."_s;
        QTest::newRow("no X server") << false << QString() << QString()
                                     << u"Pasting into other apps needs an X11 session."_s;
    }

    void trust()
    {
        QFETCH(bool, withXServer);
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, reason);
        // Rows that want an X server open a real connection and fail outright when none answers,
        // rather than quietly testing the no-server case.
        auto connection = withXServer ? X11Connection::open() : nullptr;
        QVERIFY(!withXServer || connection);
        // Starts from an empty environment, so the variables of the process running the test
        // cannot change the outcome.
        QProcessEnvironment environment;
        if (!variable.isEmpty())
            environment.insert(variable, value);
        QStringList shown;
        X11AccessibilityTrust trust(
            connection.get(), [&](const QString &message) { shown.append(message); }, environment);

        QCOMPARE(trust.isTrusted(), reason.isEmpty());
        QCOMPARE(trust.untrustedReason(), reason);
        trust.showTrustPrompt();
        const QString explanation =
            reason.isEmpty() ? X11AccessibilityTrust::trustedExplanation : X11AccessibilityTrust::waylandExplanation;
        // The prompt says why only where pasting cannot work; the menu's question is
        // always answered.
        QCOMPARE(shown, reason.isEmpty() ? QStringList{} : QStringList{explanation});
        // explainTrust shows an explanation whether or not pasting is trusted, so its message is
        // always the last one shown.
        trust.explainTrust();
        QCOMPARE(shown.last(), explanation);
    }
};

QTEST_GUILESS_MAIN(TestX11AccessibilityTrust)
#include "tst_x11accessibilitytrust.moc"
