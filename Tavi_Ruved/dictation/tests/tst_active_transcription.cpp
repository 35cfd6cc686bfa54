/*
 * Tests how ActiveTranscription opens, replaces, releases and hands over realtime connections to
 * the loopback realtime server. Every test builds a Fixture whose session factory records a weak
 * pointer to each session it opens, so an expired pointer proves a connection was destroyed. Audio
 * is pushed from a thread of its own, as the recorder's audio thread would push it, and the
 * server's per-connection audio shows which connection got it.
 */
#include "Tavi_Ruved/dictation/ActiveTranscription.h"
#include "Tavi_Ruved/services/fake/FakeAudioRecording.h"
#include "Tavi_Ruved/testsupport/LoopbackPeers.h"
#include "testing/Wait.h"

#include <QTest>

#include <thread>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;

namespace {

// A route that carries the loopback server's token, so installing it opens a connection; one test
// clears the token to get a route that opens none.
DictationRoute routeWithToken()
{
    return DictationRoute{
        u"openai"_s, u"gpt-4o-mini-transcribe"_s, u"cerebras"_s, u"gpt-oss-120b"_s, LoopbackPeers::realtimeToken, 0,
        false,       u"loopback-router"_s};
}

// Keeps the last feed it was given, as the audio thread may still hold it after a release.
class HoldingRecorder : public FakeAudioRecording {
public:
    // Only a non-empty handler is remembered, so a later clear leaves the last real feed in
    // lastFeed for the test that calls it after a release.
    void setOnPCM(PcmHandler handler) override
    {
        if (handler)
            lastFeed = handler;
        FakeAudioRecording::setOnPCM(std::move(handler));
    }
    PcmHandler lastFeed;
};

// A recording's routes and connections, with every connection it opened watched.
struct Fixture {
    LoopbackPeers peers;
    HoldingRecorder recorder;
    // Weak pointers, so watching a session does not keep it alive and expired() means it was
    // destroyed.
    std::vector<std::weak_ptr<RealtimeTranscriptionSession>> opened;
    // Declared after the members it uses, because members are built in declaration order: the
    // factory comes from peers and its callback fills opened.
    ActiveTranscription active{recorder,
                               peers.sessionFactory({}, [this](const auto &session) { opened.push_back(session); })};

    // As the tests use it, connectionCount counts every connection ever opened: after a
    // replacement it is 2 even though the first one has closed.
    bool connected(int count)
    {
        return waitUntil([&] { return peers.realtime.connectionCount() == count; });
    }
    // From a thread of its own, as the recorder's audio thread hands it over.
    void capture(const QByteArray &pcm)
    {
        // Joined before returning, so the chunk has been handed over when capture returns; pcm is
        // copied into the thread.
        std::thread audio([this, pcm] { recorder.deliverPCM(pcm); });
        audio.join();
    }
};

} // namespace

class TestActiveTranscription : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aNewRouteClosesTheEarlierConnection()
    {
        Fixture f;
        f.active.install(routeWithToken(), {});
        QVERIFY(f.connected(1));
        f.active.install(routeWithToken(), {});
        // The first connection, index 0, is closed by the second install before the test goes on.
        QVERIFY(f.peers.realtime.waitForDisconnected(0));
        QVERIFY(f.opened[0].expired());
        QVERIFY(f.connected(2));
        f.capture("pcm");
        // The chunk reaches only the newer connection; index 0 stays empty.
        QVERIFY(waitUntil([&] { return f.peers.realtime.audio(1) == "pcm"; }));
        QVERIFY(f.peers.realtime.audio(0).isEmpty());
    }

    void aRouteWithoutTokenOpensNothingAndFeedsNothing()
    {
        Fixture f;
        f.active.install(routeWithToken(), {});
        QVERIFY(f.connected(1));
        DictationRoute fallback = routeWithToken();
        // With the token cleared the route is still stored, but no session is opened and no PCM
        // handler is set.
        fallback.token.clear();
        f.active.install(fallback, {});
        QVERIFY(f.peers.realtime.waitForDisconnected(0));
        QCOMPARE(f.active.route(), std::optional<DictationRoute>(fallback));
        QVERIFY(!f.active.hasSession());
        QVERIFY(!f.recorder.hasPCMHandler());
    }

    void aReleasedConnectionGetsNoMoreAudio()
    {
        Fixture f;
        f.active.install(routeWithToken(), {});
        QVERIFY(f.connected(1));
        f.capture("before");
        QVERIFY(waitUntil([&] { return f.peers.realtime.audio(0) == "before"; }));
        f.active.release();
        QVERIFY(f.peers.realtime.waitForDisconnected(0));
        QVERIFY(f.opened[0].expired());
        QVERIFY(!f.active.route());
        QVERIFY(!f.recorder.hasPCMHandler());
        // A chunk the audio thread still hands to the feed it picked up before is dropped.
        std::thread audio([feed = f.recorder.lastFeed] { feed("after"); });
        audio.join();
        QCOMPARE(f.peers.realtime.audio(0), QByteArray("before"));
    }

    void aTakenConnectionDroppedOnTheWayIsClosed()
    {
        Fixture f;
        f.active.install(routeWithToken(), {});
        QVERIFY(f.connected(1));
        {
            // Taking moves the session out, leaving neither session nor route behind; when taken
            // leaves the block without being handed on, its destructor must close the connection,
            // which the checks after the block verify.
            ActiveTranscription::Taken taken = f.active.take();
            QVERIFY(!f.active.hasSession());
            QVERIFY(!f.active.route());
            QVERIFY(taken.session());
            // A finish that fails here (its token, say) lets go of it.
        }
        QVERIFY(f.peers.realtime.waitForDisconnected(0));
        QVERIFY(f.opened[0].expired());
    }
};

QTEST_GUILESS_MAIN(TestActiveTranscription)
#include "tst_active_transcription.moc"
