// The X server dies while a signed-in user's note recording is being transcribed and a
// note edit is on its way to the document database: the app, ending as main ends it,
// keeps both on disk before the process goes, and sends nothing more.

#include "Tavi_Ruved/account/AuthManager.h"
#include "Tavi_Ruved/account/store/AppDataStore.h"
#include "Tavi_Ruved/account/store/UnsavedWritesJournal.h"
#include "Tavi_Ruved/app/AppDataNotesStore.h"
#include "ChildAppEnvironment.h"

#include "Tavi_Ruved/app/AppMain.h"
#include "Tavi_Ruved/app/TaviApp.h"
#include "Tavi_Ruved/dictation/AppController.h"
#include "Tavi_Ruved/screens/ShellState.h"
#include "Tavi_Ruved/screens/notes/NotesSession.h"
#include "Tavi_Ruved/testsupport/x11engine/SpokenInput.h"
#include "platform/core/Tasks.h"
#include "testing/HttpReply.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/Wait.h"
#include "testing/backend/LoopbackBackend.h"
#include "testing/firestore/LoopbackFirestore.h"
#include "testing/identity/LoopbackCloudFunctions.h"
#include "testing/identity/LoopbackIdentityPlatform.h"
#include "testing/x11/PrivateXServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace tavi;
using namespace tavi::testing;

namespace {

const QString kEmail = u"keeper@example.com"_s;
const QString kPassword = u"s3cret pass"_s;
const QString kNoteID = u"n1"_s;
const QString kEditedText = u"Groceries: oat milk, lemons, and the edit typed last"_s;
const QString kDraftTitle = u"Shopping"_s;
const QString kDraftBody = u"Typed last, never saved"_s;

void say(const char *line)
{
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

// Signs in, edits a note and records one, then stops the recording so that it is being
// transcribed; the test's peers hold the edit's save and the transcription.
QCoro::Task<> holdAnEditAndAFinish(TaviApp &app)
{
    AuthManager &auth = app.account().auth();
    try {
        co_await auth.signInWithPassword(kEmail, kPassword);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "gave up: %s\n", error.what());
        co_return;
    }
    if (!auth.session()) {
        say("gave up: not signed in");
        co_return;
    }
    app.account().store().updateNote(RuvedNote{kNoteID, u"Groceries"_s, {}}, kEditedText);

    AppController &controller = app.controller();
    const auto voice = std::make_shared<Voice>();
    if (!voice->isOpen()) {
        say("gave up: no microphone to speak into");
        co_return;
    }
    controller.startNoteRecording();
    // Each wait is made before it is awaited: g++ 12 destroys a capturing lambda written
    // inside a co_await twice.
    QCoro::Task<bool> recording = until([&controller] { return controller.phase().isRecording(); }, 20s);
    if (!co_await std::move(recording)) {
        say("gave up: not recording");
        co_return;
    }
    voice->start();
    QCoro::Task<bool> speaking = until([voice] { return voice->written() >= 600ms; }, 20s);
    const bool spoken = co_await std::move(speaking);
    voice->stop();
    if (!spoken) {
        say("gave up: the microphone took no sound");
        co_return;
    }
    controller.stopNoteRecording();
    QCoro::Task<bool> transcribing =
        until([&controller] { return controller.phase().kind() == DictationPhase::Kind::transcribing; }, 20s);
    if (!co_await std::move(transcribing)) {
        say("gave up: not transcribing");
        co_return;
    }
    // A new note typed on the notes screen, which saves it only once the user pauses: the
    // screen hands it over when the app ends. Nothing tears the screen down; the process
    // ends with it.
    auto *notesStore = new AppDataNotesStore(app.account().store(), &controller);
    auto *shell = new screens::ShellState(&controller);
    auto *session = new screens::NotesSession(*notesStore, *shell, {std::chrono::hours(24)}, {}, &controller);
    session->prepareOnAppear();
    session->startNewNote();
    session->editTitle(kDraftTitle);
    session->editBody(kDraftBody);
    say("holding");
}

// The child: the app as main runs it.
[[noreturn]] void runHoldingApp(char *program)
{
    char *arguments[] = {program, nullptr};
    runAppAndEnd(1, arguments, [](TaviApp &app) { launch(holdAnEditAndAFinish(app), u"hold"_s); });
}

// A WAV file's data chunk, when the header around it is whole.
std::optional<QByteArray> wavData(const QByteArray &file)
{
    if (file.size() < 44 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE")
        return std::nullopt;
    if (qFromLittleEndian<quint32>(file.constData() + 4) != quint32(file.size() - 8))
        return std::nullopt;
    qsizetype at = 12;
    while (at + 8 <= file.size()) {
        const quint32 size = qFromLittleEndian<quint32>(file.constData() + at + 4);
        if (file.mid(at, 4) == "data")
            return at + 8 + qsizetype(size) == file.size() ? std::optional(file.mid(at + 8)) : std::nullopt;
        at += 8 + qsizetype(size);
    }
    return std::nullopt;
}

} // namespace

class TestExitKeeps : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void theXServerDyingKeepsTheRecordingAndTheEditAndSendsNothingMore()
    {
        LoopbackIdentityPlatform identity;
        LoopbackCloudFunctions functions(identity);
        LoopbackFirestore firestore;
        LoopbackBackend backend;
        const QString uid = identity.addUser(kEmail, kPassword);
        const QString notePath = u"users/"_s + uid + u"/notes/"_s + kNoteID;
        // As the backend leaves a user at sign-up.
        firestore.putDocument(u"users/"_s + uid, {{u"wordCount"_s, QJsonObject{{u"integerValue"_s, u"0"_s}}}});
        firestore.putDocument(notePath, {{u"text"_s, QJsonObject{{u"stringValue"_s, u"Groceries"_s}}}});
        // Held until the process is gone.
        firestore.failNext("PATCH", notePath, HttpReply::stall(), 100);
        backend.setBehaviour(LoopbackBackend::Mode::transcribeAudio, LoopbackBackend::Behaviour::stall);

        PrivateXServer xServer;
        QVERIFY(xServer.start());
        QTemporaryDir home;
        std::optional<QProcessEnvironment> childEnvironment = childAppEnvironment(home, xServer.displayName());
        QVERIFY(childEnvironment);
        QProcessEnvironment environment = *childEnvironment;
        const auto address = [](const QUrl &url) { return url.toString(QUrl::StripTrailingSlash); };
        environment.insert(u"TAVI_IDENTITY_URL"_s, address(identity.identityUrl()));
        environment.insert(u"TAVI_SECURE_TOKEN_URL"_s, address(identity.secureTokenUrl()));
        environment.insert(u"TAVI_IDENTITY_API_KEY"_s, LoopbackIdentityPlatform::kApiKey);
        environment.insert(u"TAVI_FUNCTIONS_URL"_s, functions.url().toString());
        environment.insert(u"TAVI_FIRESTORE_URL"_s, address(firestore.url()));
        environment.insert(u"TAVI_FIRESTORE_PROJECT"_s, LoopbackFirestore::kProject);
        environment.insert(u"TAVI_BACKEND_URL"_s, address(backend.url()));
        environment.insert(u"TAVI_UPDATE_FEED_URL"_s, u"http://127.0.0.1:9/feed.xml"_s);

        QProcess child;
        child.setProcessEnvironment(environment);
        QByteArray said;
        connect(&child, &QProcess::readyReadStandardError, &child, [&] { said += child.readAllStandardError(); });
        child.start(QCoreApplication::applicationFilePath(), {u"--hold-an-edit-and-a-finish"_s});
        const auto killChild = qScopeGuard([&child] {
            child.kill();
            child.waitForFinished(5000);
        });
        // The child says when it is holding, or why it gave up.
        QVERIFY2(waitUntil(
                     [&] {
                         return said.contains("holding\n") || said.contains("\ngave up") ||
                                child.state() == QProcess::NotRunning;
                     },
                     60s),
                 said.constData());
        QVERIFY2(said.contains("holding\n"), said.constData());
        QVERIFY2(waitUntil([&] { return !firestore.requestsTo(notePath).isEmpty(); }, 20s), said.constData());
        QVERIFY2(waitUntil([&] { return backend.requestCount(LoopbackBackend::Mode::transcribeAudio) == 1; }, 20s),
                 said.constData());
        const QByteArray uploaded = backend.lastRequest(LoopbackBackend::Mode::transcribeAudio).body;

        const QList<const LoopbackHttpServer *> peers = {&identity.identity(), &identity.secureToken(),
                                                         &functions.server(), &firestore.server(), &backend.server()};
        QList<int> sentBefore;
        for (const LoopbackHttpServer *peer : peers)
            sentBefore.append(peer->requestCount());

        xServer.kill();
        QVERIFY2(child.waitForFinished(30000), said.constData());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit,
                 qPrintable(u"signal %1\n"_s.arg(child.exitCode()) + QString::fromLocal8Bit(said)));
        QCOMPARE(child.exitCode(), 1);
        QVERIFY2(said.contains("The X11 connection broke"), said.constData());
        QVERIFY2(!said.contains("quit_deadline_passed"), said.constData());

        // Whatever was still arriving when the server died has been read by now.
        QCoreApplication::processEvents();
        QList<int> sentAfter;
        for (const LoopbackHttpServer *peer : peers)
            sentAfter.append(peer->requestCount());
        QCOMPARE(sentAfter, sentBefore);

        const QDir recordings(home.filePath(u"XDG_STATE_HOME/TaviVoviz/recordings"_s));
        const QStringList kept = recordings.entryList({u"*.wav"_s}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QFile wav(recordings.filePath(kept.first()));
        QVERIFY(wav.open(QIODevice::ReadOnly));
        const QByteArray keptBytes = wav.readAll();
        const std::optional<QByteArray> data = wavData(keptBytes);
        QVERIFY2(data, keptBytes.left(64).toHex().constData());
        QVERIFY(!data->isEmpty());
        QCOMPARE(keptBytes, uploaded);

        const std::optional<UnsavedWrites> journal =
            UnsavedWritesJournal::read(home.filePath(u"XDG_STATE_HOME/TaviVoviz/unsaved-writes"_s), uid);
        QVERIFY2(journal, said.constData());
        // The edit whose save was held, and the new note only the editor had.
        using Entry = std::tuple<UnsavedWrites::Kind, QString, QString>;
        QList<Entry> entries;
        for (const UnsavedWrites::Note &entry : journal->notes)
            entries.append({entry.kind, entry.note.id, entry.note.text});
        std::sort(entries.begin(), entries.end());
        QCOMPARE(entries, (QList<Entry>{{UnsavedWrites::Kind::update, kNoteID, kEditedText},
                                        {UnsavedWrites::Kind::create, QString(), kDraftTitle + u'\n' + kDraftBody}}));
    }
};

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--hold-an-edit-and-a-finish") == 0)
        runHoldingApp(argv[0]);
    QCoreApplication app(argc, argv);
    TestExitKeeps test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_exit_keeps.moc"
