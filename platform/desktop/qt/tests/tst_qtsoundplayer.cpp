/*
 * Checks QtSoundPlayer with the app's own interaction sounds on a live sound server, polling
 * isReady and isPlaying. It also covers a name with no cue and a source that cannot load.
 */
#include "Tavi_Ruved/resources/InteractionSounds.h"
#include "platform/desktop/qt/QtSoundPlayer.h"
#include "testing/Wait.h"

#include <QSignalSpy>
#include <QTest>

using namespace tavi;
using namespace tavi::desktop;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

class TestQtSoundPlayer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bothCuesLoadAndPlayThroughTheSoundServer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("Pop, when a recording starts") << u"Pop"_s;
        QTest::newRow("Tink, when it ends") << u"Tink"_s;
    }
    void bothCuesLoadAndPlayThroughTheSoundServer()
    {
        QFETCH(QString, name);
        QtSoundPlayer player(interactionSoundUrls());
        QVERIFY(waitUntil([&] { return player.isReady(name); }));
        player.play(name);
        QVERIFY(waitUntil([&] { return player.isPlaying(name); }));
        // The cue is short: it ends by itself once the sound server has taken it.
        QVERIFY(waitUntil([&] { return !player.isPlaying(name); }));
    }

    void aNameWithoutACuePlaysNothing()
    {
        QtSoundPlayer player(interactionSoundUrls());
        QVERIFY(waitUntil([&] { return player.isReady(u"Pop"_s) && player.isReady(u"Tink"_s); }));
        player.play(u"Basso"_s);
        // The lookup is exact, so "pop" is not "Pop" and plays nothing.
        player.play(u"pop"_s);
        // Gives a cue that was started by mistake time to show up in isPlaying.
        QTest::qWait(100);
        QVERIFY(!player.isPlaying(u"Pop"_s));
        QVERIFY(!player.isPlaying(u"Tink"_s));
        QVERIFY(!player.isReady(u"Basso"_s));
    }

    void aCueThatCannotLoadPlaysNothing()
    {
        // The only cue points at a resource path expected not to load, so its status ends in
        // Error.
        QtSoundPlayer player({{u"Pop"_s, QUrl(u"qrc:/sounds/Missing.wav"_s)}});
        QSignalSpy loaded(&player, &QtSoundPlayer::cueStatusChanged);
        // The spy waits for the status change that ends loading, here with Error.
        QVERIFY(loaded.wait());
        QVERIFY(!player.isReady(u"Pop"_s));
        player.play(u"Pop"_s);
        QTest::qWait(100);
        QVERIFY(!player.isPlaying(u"Pop"_s));
    }
};

QTEST_GUILESS_MAIN(TestQtSoundPlayer)
#include "tst_qtsoundplayer.moc"
