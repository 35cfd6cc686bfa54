// The controller on the real road with the app's clipboard on the test's X server: the
// words a failed finish leaves on the clipboard get there even when another program
// copied while the app was busy, and a failure never says they are there when they are not.
#include "Tavi_Ruved/dictation/tests/RoadFixture.h"
#include "platform/desktop/x11/X11Pasteboard.h"
#include "testing/x11/X11TestClient.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using namespace tavi;
using namespace tavi::testing;

namespace {

const QString copiedElsewhere = u"copied by another program"_s;

// When the other program copies, as the app takes the clipboard.
enum class Copy {
    // Before the claim: a claim made with a time from before the copy would lose to it.
    beforeTheClaim,
    // After the time the claim is made with, every time: no claim can win.
    afterTheClaimsTime,
};

// The app's clipboard on the X server, with another program copying at the moment the app
// takes it. The copy is made while this process does not get back to its event loop, so
// the app has not heard of it when it claims.
class ContestedPasteboard : public desktop::Pasteboard {
public:
    explicit ContestedPasteboard(Copy when) : m_when(when)
    {
        connect(&m_board, &desktop::Pasteboard::placementFetched, this, &desktop::Pasteboard::placementFetched);
    }
    ~ContestedPasteboard() override
    {
        for (const std::unique_ptr<QProcess> &copier : m_copiers) {
            copier->kill();
            copier->waitForFinished();
        }
    }

    std::optional<QString> text() const override { return m_board.text(); }
    desktop::PasteboardSnapshot snapshot() const override { return m_board.snapshot(); }
    void restore(const desktop::PasteboardSnapshot &snapshot) override { m_board.restore(snapshot); }
    quint64 placeText(const QString &text) override
    {
        if (m_when == Copy::afterTheClaimsTime || m_copiers.empty())
            copyElsewhere();
        return m_board.placeText(text);
    }
    bool holds(quint64 placement) const override { return m_board.holds(placement); }
    bool replaceText(quint64 placement, const QString &text) override { return m_board.replaceText(placement, text); }
    QCoro::Task<> catchUpForPlacement() override
    {
        if (m_when == Copy::beforeTheClaim && m_copiers.empty())
            copyElsewhere();
        QCoro::Task<> catchingUp = m_board.catchUpForPlacement();
        co_await std::move(catchingUp);
    }

    bool copied() const { return !m_copiers.empty(); }

private:
    void copyElsewhere()
    {
        auto copier = std::make_unique<QProcess>();
        copier->start(X11TestClient::clipboardOwnerProgram(), {u"--text"_s, u"UTF8_STRING"_s, copiedElsewhere});
        QByteArray said;
        while (copier->waitForStarted() && !said.contains("READY\n") && copier->waitForReadyRead(5000))
            said += copier->readAllStandardOutput();
        QVERIFY2(said.contains("READY\n"), "the other program never copied");
        m_copiers.push_back(std::move(copier));
    }

    desktop::X11Pasteboard m_board;
    Copy m_when;
    std::vector<std::unique_ptr<QProcess>> m_copiers;
};

enum class Fails {
    pasteTrust,
    composition,
    noteSave,
    // The clean-up's stream breaks after two of its pieces went in.
    streamBreaksAfterAPaste,
    // The target never answers the keystroke of the second piece.
    streamedPieceUnanswered,
    // The second piece cannot be posted, and the target never answers the retry.
    retryUnanswered,
    // The second piece and the retry cannot be posted.
    retryNotPosted,
    // The clean-up fails, and the target never answers the paste of the transcript.
    oneShotUnanswered,
};

} // namespace

Q_DECLARE_METATYPE(Copy)
Q_DECLARE_METATYPE(Fails)

class TestDictationRoadClipboard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theWordsAreOnTheClipboardOrTheFailureSaysTheyAreNot_data()
    {
        QTest::addColumn<Started>("started");
        QTest::addColumn<Fails>("fails");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("words"); // empty: the clean-up's text
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<Copy>("copy");
        const QString saveError = u"You're offline or the server is unreachable."_s;
        const QString notPasted = desktop::errorDescription(desktop::PasteboardInserterError::pasteUnanswered);
        const QString rest = u" The rest is on the clipboard."_s;
        const struct {
            const char *name;
            Started started;
            Fails fails;
            QString spoken;
            QString words;
            QString failure;
            QString ending;
            QStringList pasted;
        } roads[] = {
            {"a dictation without paste trust", Started::dictation, Fails::pasteTrust, u"so this is what i said"_s,
             u"So this is what i said"_s, accessibilityText, textOnClipboard},
            {"a short dictation, pasted without a clean-up, without paste trust", Started::dictation, Fails::pasteTrust,
             u"hello world"_s, u"Hello world"_s, accessibilityText, textOnClipboard},
            {"an instruction without paste trust", Started::instruction, Fails::pasteTrust, u"make this more polite"_s,
             u"make this more polite"_s, accessibilityText, textOnClipboard},
            {"an instruction the backend cannot compose", Started::instruction, Fails::composition,
             u"make this more polite"_s, u"make this more polite"_s, LoopbackBackend::kServerErrorMessage, onClipboard},
            {"a note that cannot be saved", Started::note, Fails::noteSave, QString(), QString(), saveError,
             u" The note's text is on the clipboard."_s},
            {"a clean-up that stops after part of it went in",
             Started::dictation,
             Fails::streamBreaksAfterAPaste,
             u"so this is what i said"_s,
             u"So this is what i said"_s,
             u"The clean-up stopped partway."_s,
             u" The whole dictation, as spoken, is on the clipboard."_s,
             {u"Hello"_s, u" big"_s}},
            {"a streamed piece the target never answered",
             Started::dictation,
             Fails::streamedPieceUnanswered,
             u"so this is what i said"_s,
             u" big world."_s,
             notPasted,
             rest,
             {u"Hello"_s}},
            {"a retry the target never answered",
             Started::dictation,
             Fails::retryUnanswered,
             u"so this is what i said"_s,
             u" big world."_s,
             notPasted,
             rest,
             {u"Hello"_s}},
            {"a retry that could not be posted",
             Started::dictation,
             Fails::retryNotPosted,
             u"so this is what i said"_s,
             u" big world."_s,
             notPasted,
             rest,
             {u"Hello"_s}},
            {"a whole text the target never answered", Started::dictation, Fails::oneShotUnanswered,
             u"so this is what i said"_s, u"So this is what i said"_s, notPasted, textOnClipboard},
        };
        const QString notPlaced = u" It couldn't be put on the clipboard."_s;
        for (const auto &road : roads) {
            QTest::addRow("%s, with a copy made before the claim: the words are there", road.name)
                << road.started << road.fails << road.spoken << road.words << road.failure << road.ending << road.pasted
                << Copy::beforeTheClaim;
            QTest::addRow("%s, with copies made after the claim's time: the failure says so", road.name)
                << road.started << road.fails << road.spoken << road.words << road.failure << notPlaced << road.pasted
                << Copy::afterTheClaimsTime;
        }
    }
    void theWordsAreOnTheClipboardOrTheFailureSaysTheyAreNot()
    {
        QFETCH(Started, started);
        QFETCH(Fails, fails);
        QFETCH(QString, spoken);
        QFETCH(QString, words);
        QFETCH(QString, failure);
        QFETCH(QString, ending);
        QFETCH(QStringList, pasted);
        QFETCH(Copy, copy);
        ContestedPasteboard pasteboard(copy);
        Road road([&pasteboard](ControllerRig &rig) { rig.pasteboardInUse = &pasteboard; });
        // What the user copied earlier: the app hears of it, and stamps its claims with
        // the time it did until it hears of something newer.
        X11TestClient earlier;
        QSignalSpy changes(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        QVERIFY(earlier.start(X11TestClient::clipboardOwnerProgram(),
                              {u"--text"_s, u"UTF8_STRING"_s, u"the user's earlier copy"_s}));
        QVERIFY(waitUntil([&] { return !changes.isEmpty(); }));
        road.rig.realtime.setTranscripts({spoken});
        switch (fails) {
        case Fails::pasteTrust: road.rig.pasteTrust.setTrusted(false); break;
        case Fails::composition: road.rig.backend.setBehaviour(Mode::generate, Behaviour::fail); break;
        case Fails::noteSave:
            road.rig.store.failCreateNoteWith(u"You're offline or the server is unreachable."_s);
            break;
        case Fails::streamBreaksAfterAPaste:
            road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::breakMidway);
            road.rig.backend.setStreamPieces({"Hello", " big", " world", " and more."}, 30ms);
            break;
        case Fails::streamedPieceUnanswered: road.rig.inserter.leaveAttemptUnanswered(2); break;
        case Fails::retryUnanswered:
            road.rig.inserter.failAttempt(2);
            road.rig.inserter.leaveAttemptUnanswered(3);
            break;
        case Fails::retryNotPosted:
            road.rig.inserter.failAttempt(2);
            road.rig.inserter.failAttempt(3);
            break;
        case Fails::oneShotUnanswered:
            road.rig.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
            road.rig.inserter.leaveAttemptUnanswered(1);
            break;
        }
        if (fails == Fails::streamedPieceUnanswered || fails == Fails::retryUnanswered ||
            fails == Fails::retryNotPosted)
            road.rig.backend.setStreamPieces({"Hello", " big", " world."}, 30ms);
        if (copy == Copy::beforeTheClaim)
            QTest::failOnWarning(QRegularExpression(u"Cannot set X11 selection owner"_s));
        QVERIFY(startRecording(road, started));
        road.speak();
        QVERIFY(road.stopAndSettle(stopOf(started)));

        QVERIFY(pasteboard.copied());
        QCOMPARE(road.c().phase(), DictationPhase::failed(failure + ending));
        if (words.isEmpty())
            words = road.rig.backend.cleanedText();
        // As another program reads it.
        const QString onTheClipboard = copy == Copy::beforeTheClaim ? words : copiedElsewhere;
        QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), std::optional<QByteArray>(onTheClipboard.toUtf8()));
        QCOMPARE(road.rig.inserter.pastedTexts(), pasted);
    }
};

QTEST_MAIN(TestDictationRoadClipboard)
#include "tst_dictation_road_clipboard.moc"
