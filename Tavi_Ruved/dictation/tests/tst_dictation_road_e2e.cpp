// The whole engine on a desktop of its own: the shortcut pressed on an X server, the
// microphone played through the sound server, the backend and the realtime service on
// loopback, and the text arriving in another program's window. The account side is
// the in-memory one, signed in.

#include "X11Engine.h"

#include "Tavi_Ruved/dictation/audio/AudioRecorder.h"
#include "platform/desktop/x11/X11Connection.h"
#include "testing/Wait.h"
#include "testing/x11/X11TestClient.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <X11/keysym.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

using namespace tavi;
using namespace tavi::testing;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Mode = LoopbackBackend::Mode;
using Behaviour = LoopbackBackend::Behaviour;

const QString usersText = u"the user's own text"_s;
const QString spoken = u"hello from the microphone test"_s;
const QString cleaned = u"Hello from the microphone test."_s;

// Something like a voice into the virtual microphone: a low tone that swells and fades
// four times a second, s16le at the microphone's rate, 20 ms every 20 ms as a live
// microphone delivers.
class Voice : public QObject {
public:
    Voice()
        : m_rate(qEnvironmentVariableIntValue("TAVI_TEST_MIC_RATE")),
          m_fd(::open(qgetenv("TAVI_TEST_MIC_FIFO").constData(), O_WRONLY | O_NONBLOCK))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, &Voice::writePiece);
    }
    ~Voice() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0 && m_rate > 0; }
    void start()
    {
        writePiece();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    // How much of the voice the microphone has been given so far.
    std::chrono::milliseconds written() const { return std::chrono::milliseconds(m_rate > 0 ? m_frame * 1000 / m_rate : 0); }

private:
    void writePiece()
    {
        const int frames = m_rate / 50;
        QByteArray piece(frames * 2, Qt::Uninitialized);
        auto *out = reinterpret_cast<qint16 *>(piece.data());
        for (int i = 0; i < frames; ++i) {
            const double t = double(m_frame + i) / m_rate;
            const double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * t);
            const double sample = 0.4 * envelope * std::sin(2 * std::numbers::pi * 180 * t);
            out[i] = qToLittleEndian(qint16(std::lround(sample * 32767)));
        }
        // Below PIPE_BUF: whole or not at all, and nothing while nobody records.
        if (m_fd >= 0 && ::write(m_fd, piece.constData(), size_t(piece.size())) == piece.size())
            m_frame += frames;
    }

    int m_rate;
    int m_fd;
    qint64 m_frame = 0;
    QTimer m_timer;
};

// The user's keyboard: XTest key events on a connection of its own.
class Keyboard {
public:
    Keyboard() : m_connection(desktop::X11Connection::open()) {}
    bool isReady() const { return m_connection && m_connection->hasXTest(); }
    // Presses the keys in order and releases them in reverse.
    bool tap(const QList<quint32> &keysyms)
    {
        bool sent = true;
        for (quint32 keysym : keysyms)
            sent = send(keysym, true) && sent;
        for (auto it = keysyms.crbegin(); it != keysyms.crend(); ++it)
            sent = send(*it, false) && sent;
        return sent && m_connection->sync();
    }

private:
    bool send(quint32 keysym, bool down)
    {
        return m_connection->fakeKey(m_connection->keycodesForKeysym(keysym).value(0), down);
    }
    std::unique_ptr<desktop::X11Connection> m_connection;
};

const QList<quint32> dictationKeys{XK_Control_L, XK_Shift_L, XK_space};  // Ctrl+Shift+Space
const QList<quint32> instructionKeys{XK_Control_L, XK_Alt_L, XK_space};  // Ctrl+Alt+Space

enum class Variant { normal, routeFails, emptyRealtimeTranscript, streamBreaks, cleanupFails, instruction, note };

using Desktop = X11Engine<AudioRecorder>;

} // namespace

Q_DECLARE_METATYPE(Variant)

class TestDictationRoadEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_x11 = desktop::X11Connection::open();
        QVERIFY2(m_x11 && m_x11->hasXTest(), "needs an X display with XTEST");
        QVERIFY2(!qEnvironmentVariableIsEmpty("TAVI_TEST_MIC_FIFO"), "needs the test harness's sound server");
        QVERIFY(m_keyboard.isReady());
    }

    void aSpokenDictationArrivesInTheFrontWindow_data()
    {
        QTest::addColumn<Variant>("variant");
        QTest::newRow("a dictation streamed, cleaned up and pasted as it arrives") << Variant::normal;
        QTest::newRow("the route request failing: the recording is uploaded") << Variant::routeFails;
        QTest::newRow("an empty realtime transcript: the recording is uploaded") << Variant::emptyRealtimeTranscript;
        QTest::newRow("the clean-up breaking after a partial paste keeps the part") << Variant::streamBreaks;
        QTest::newRow("the clean-up failing before any paste pastes the transcript") << Variant::cleanupFails;
        QTest::newRow("an instruction on the clipboard's text") << Variant::instruction;
        QTest::newRow("a note recording is saved, nothing is pasted") << Variant::note;
    }
    void aSpokenDictationArrivesInTheFrontWindow()
    {
        QFETCH(Variant, variant);
        X11TestClient owner;
        QVERIFY(startUsersClipboard(owner));
        X11TestClient target;
        QVERIFY(target.start(X11TestClient::pasteTargetProgram(), {u"--delay-ms"_s, u"5"_s}));
        Desktop d(m_x11.get());
        AppController &c = *d.controller;
        d.backend.setTranscript(spoken);
        d.backend.setCleanedText(cleaned);
        d.realtime.setTranscripts({spoken});

        QString expected = cleaned;
        switch (variant) {
        case Variant::normal:
        case Variant::note: break;
        case Variant::routeFails: d.backend.setBehaviour(Mode::token, Behaviour::fail); break;
        case Variant::emptyRealtimeTranscript: d.realtime.setTranscripts({u"  "_s}); break;
        case Variant::streamBreaks:
            d.backend.setBehaviour(Mode::streamedCleanup, Behaviour::breakMidway);
            d.backend.setStreamPieces({"Hello", " from", " the", " microphone", " test."}, 150ms);
            expected.clear(); // whatever arrived before the break
            break;
        case Variant::cleanupFails:
            d.backend.setBehaviour(Mode::streamedCleanup, Behaviour::fail);
            expected = u"Hello from the microphone test"_s;
            break;
        case Variant::instruction:
            c.setInstructionsUseClipboard(true);
            expected = u"Dear team, the loopback backend wrote this."_s;
            break;
        }

        // First press.
        if (variant == Variant::note)
            c.startNoteRecording();
        else
            QVERIFY(m_keyboard.tap(variant == Variant::instruction ? instructionKeys : dictationKeys));
        QVERIFY(waitUntil([&] { return c.phase().isRecording(); }));

        Voice voice;
        QVERIFY(voice.isOpen());
        voice.start();
        if (variant == Variant::routeFails || variant == Variant::note) {
            // Nothing to watch on the way: the whole recording goes up when it ends.
            QVERIFY(waitUntil([&] { return voice.written() >= 600ms; }));
        } else {
            // Half a second of voice has reached the realtime service.
            QVERIFY(waitUntil([&] { return d.realtime.audio(0).size() >= AudioRecorder::kBytesPerSecond / 2; }));
        }
        voice.stop();

        // Second press.
        QVERIFY(m_keyboard.tap(variant == Variant::instruction ? instructionKeys : dictationKeys));
        QVERIFY(waitUntil([&] { return c.phase().isSettled(); }, 15s));

        if (variant == Variant::note) {
            QCOMPARE(c.phase(), DictationPhase::success(u"Saved note"_s));
            QCOMPARE(d.store.notes().value(0).text, cleaned);
            QCOMPARE(d.backend.lastRequest(Mode::cleanup).json().object().value(u"text"_s).toString(), spoken);
            QVERIFY(target.lines(u"KEY"_s).isEmpty());
        } else if (expected.isEmpty()) {
            QCOMPARE(c.phase(), DictationPhase::idle());
            const QString partial = d.store.recordedDictations().value(0).text;
            QVERIFY(!partial.isEmpty() && partial != cleaned && cleaned.startsWith(partial));
            QVERIFY(waitUntil([&] { return target.fetchedTexts().join(QString()) == partial; }));
        } else {
            QCOMPARE(c.phase(), DictationPhase::idle());
            QVERIFY(waitUntil([&] { return target.fetchedTexts().join(QString()) == expected; }));
        }
        const bool uploaded = variant == Variant::routeFails || variant == Variant::emptyRealtimeTranscript
                              || variant == Variant::note;
        QCOMPARE(d.backend.requestCount(Mode::transcribeAudio), uploaded ? 1 : 0);
        if (uploaded) {
            // The recording went up, a WAV header and more than the shortest recording there is.
            QVERIFY(d.backend.lastRequest(Mode::transcribeAudio).body.size() > 44 + AudioRecorder::kBytesPerSecond / 4);
        }
        if (variant == Variant::instruction) {
            const QJsonObject body = d.backend.lastRequest(Mode::generate).json().object();
            QCOMPARE(body.value(u"source_text"_s).toString(), usersText);
            QCOMPARE(body.value(u"instruction"_s).toString(), spoken);
        }
        // The user's clipboard is back, every format of it.
        QVERIFY(waitUntil([&] { return d.pasteboard.text() == usersText; }));
        QCOMPARE(X11TestClient::readClipboard(u"UTF8_STRING"_s), usersText.toUtf8());
        QCOMPARE(X11TestClient::readClipboard(u"image/png"_s), usersImage());
    }

private:
    static QByteArray usersImage() { return QByteArray(3000, 'i') + "not really a PNG"; }

    bool startUsersClipboard(X11TestClient &owner)
    {
        QFile image(m_files.filePath(u"image.png"_s));
        if (!image.open(QIODevice::WriteOnly) || image.write(usersImage()) != usersImage().size())
            return false;
        image.close();
        QSignalSpy changes(QGuiApplication::clipboard(), &QClipboard::dataChanged);
        if (!owner.start(X11TestClient::clipboardOwnerProgram(),
                         {u"--text"_s, u"UTF8_STRING"_s, usersText, u"--file"_s, u"image/png"_s, image.fileName()}))
            return false;
        return waitUntil([&] { return !changes.isEmpty(); });
    }

    std::unique_ptr<desktop::X11Connection> m_x11;
    Keyboard m_keyboard;
    QTemporaryDir m_files;
};

QTEST_MAIN(TestDictationRoadEndToEnd)
#include "tst_dictation_road_e2e.moc"
