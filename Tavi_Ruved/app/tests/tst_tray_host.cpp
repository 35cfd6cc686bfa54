// The tray menu as a StatusNotifierItem host sees it: a stand-in watcher on a private
// session bus takes the app's registration, and the labels are read back over the
// menu's own D-Bus interface, the way a panel reads them.

#include "ShellRig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMutex>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

using namespace tavi;
using namespace tavi::testing;

namespace {

const QString watcherService = u"org.kde.StatusNotifierWatcher"_s;

class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &item, const QDBusMessage &message)
    {
        // An item names its path, or its service; the sender is the service either way.
        QMutexLocker lock(&m_mutex);
        m_items.append(message.service() + (item.startsWith(u'/') ? item : QString()));
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex m_mutex;
    QStringList m_items;
};

} // namespace

class TestTrayHost : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void theMenuReachesTheHostWithItsLabels();

private:
    QThread m_thread;
    FakeStatusNotifierWatcher *m_watcher = nullptr;
};

void TestTrayHost::initTestCase()
{
    // The watcher answers from a thread of its own, so the app's blocking questions
    // about the host never wait on the thread that asks them.
    m_watcher = new FakeStatusNotifierWatcher;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"watcher"_s);
    QVERIFY(bus.isConnected());
    QVERIFY(bus.registerObject(u"/StatusNotifierWatcher"_s, m_watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                   QDBusConnection::ExportAllSignals));
    QVERIFY(bus.registerService(watcherService));
    m_watcher->moveToThread(&m_thread);
    m_thread.start();
}

void TestTrayHost::cleanupTestCase()
{
    // Back home before the bus lets go of it, so nothing is relayed across threads.
    QThread *home = thread();
    QMetaObject::invokeMethod(
        m_watcher, [watcher = m_watcher, home] { watcher->moveToThread(home); }, Qt::BlockingQueuedConnection);
    QDBusConnection::disconnectFromBus(u"watcher"_s);
    m_thread.quit();
    m_thread.wait();
    delete m_watcher;
}

void TestTrayHost::theMenuReachesTheHostWithItsLabels()
{
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    ShellRig rig;
    rig.make();
    StatusBarController statusBar(rig.statusBarDependencies());
    QVERIFY(statusBar.trayIcon());
    QVERIFY(statusBar.trayIcon()->isVisible());
    QTRY_COMPARE(m_watcher->items().size(), 1);
    const QString item = m_watcher->items().constFirst();
    const QString service = item.section(u'/', 0, 0);

    const auto call = [&service](const QStringList &arguments) {
        QProcess gdbus;
        gdbus.start(u"gdbus"_s, QStringList{u"call"_s, u"--session"_s, u"--dest"_s, service} + arguments);
        // The app answers from this thread: keep its event loop turning meanwhile.
        if (!QTest::qWaitFor([&gdbus] { return gdbus.state() == QProcess::NotRunning; }, 10000))
            return QString();
        return QString::fromUtf8(gdbus.readAllStandardOutput() + gdbus.readAllStandardError());
    };
    const QString menuProperty =
        call({u"--object-path"_s, u"/StatusNotifierItem"_s, u"--method"_s, u"org.freedesktop.DBus.Properties.Get"_s,
              u"org.kde.StatusNotifierItem"_s, u"Menu"_s});
    const qsizetype start = menuProperty.indexOf(u"'/"_s);
    QVERIFY2(start >= 0, qPrintable(menuProperty));
    const QString menuPath = menuProperty.mid(start + 1, menuProperty.indexOf(u'\'', start + 1) - start - 1);

    const QString layout = call({u"--object-path"_s, menuPath, u"--method"_s, u"com.canonical.dbusmenu.GetLayout"_s,
                                 u"--"_s, u"0"_s, u"-1"_s, u"[]"_s});
    qsizetype from = 0;
    for (const QString &label : {u"Start Dictation"_s, u"Settings..."_s, u"Enable Accessibility..."_s,
                                 u"Enable Microphone..."_s, u"Check for Updates..."_s, u"Quit Tavi Voviz"_s}) {
        const qsizetype at = layout.indexOf(u"'"_s + label + u"'"_s, from);
        QVERIFY2(at >= 0, qPrintable(label + u" in "_s + layout));
        from = at;
    }
}

QTEST_MAIN(TestTrayHost)
#include "tst_tray_host.moc"
