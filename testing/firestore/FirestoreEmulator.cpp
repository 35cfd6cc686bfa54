/*
 * Launches the document database emulator as a child on a free loopback port, with its merged
 * output going to a log file in the temp folder. start() blocks until the root answers 200,
 * throwing with the log's tail if the process dies or the timeout passes. Stopping signals the
 * whole process group, first with SIGTERM and after a grace period with SIGKILL. unsignedToken()
 * builds an unsigned JWT-shaped token for the emulator's project.
 */
#include "testing/firestore/FirestoreEmulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>

#include <csignal>
#include <stdexcept>
#include <sys/types.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tavi::testing {

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::milliseconds kProbeTimeout{2000};
constexpr std::chrono::milliseconds kStopGrace{5000};

quint16 freeLoopbackPort()
{
    // Binding port 0 has the OS pick a free port; the probe closes on return, leaving that port
    // for the emulator to take.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port for the document database emulator");
    return probe.serverPort();
}

// One GET of the emulator's root, which answers "Ok" once it serves requests.
bool answers(QNetworkAccessManager &network, const QUrl &url)
{
    QNetworkRequest request(url);
    // Bounds each probe, so a connection that hangs counts as not answering instead of blocking
    // the polling loop.
    request.setTransferTimeout(static_cast<int>(kProbeTimeout.count()));
    QNetworkReply *reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop runs only if the reply is unfinished; a finished signal that had already fired
    // would never quit it.
    if (!reply->isFinished())
        loop.exec();
    // While the emulator boots, a refused connection makes this false and the caller tries again.
    const bool ok = reply->error() == QNetworkReply::NoError &&
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    reply->deleteLater();
    return ok;
}

QString tail(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    // Keeps only the last 2000 bytes, which is where the reason for a failed start usually shows.
    return QString::fromUtf8(all.right(2000));
}

QByteArray base64Url(const QByteArray &bytes)
{
    // JWT segments use unpadded base64url.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

QString FirestoreEmulator::launcherPath()
{
    const QString fromEnvironment = qEnvironmentVariable("TAVI_FIRESTORE_EMULATOR");
    return fromEnvironment.isEmpty() ? QStringLiteral(TAVI_FIRESTORE_EMULATOR_PATH) : fromEnvironment;
}

QString FirestoreEmulator::unsignedToken(const QString &uid)
{
    // alg "none" marks the token unsigned; the trailing '.' below leaves the signature segment
    // empty.
    const QByteArray header =
        QJsonDocument(QJsonObject{{u"alg"_s, u"none"_s}, {u"typ"_s, u"JWT"_s}}).toJson(QJsonDocument::Compact);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Audience and issuer both name kProject, and the token expires 3600 seconds after it is
    // issued.
    const QByteArray payload =
        QJsonDocument(QJsonObject{{u"sub"_s, uid},
                                  {u"user_id"_s, uid},
                                  {u"aud"_s, kProject},
                                  {u"iss"_s, QString(u"https://securetoken.google.com/"_s + kProject)},
                                  {u"iat"_s, now},
                                  {u"auth_time"_s, now},
                                  {u"exp"_s, now + 3600}})
            .toJson(QJsonDocument::Compact);
    return QString::fromLatin1(base64Url(header) + '.' + base64Url(payload) + '.');
}

std::unique_ptr<FirestoreEmulator> FirestoreEmulator::start(std::chrono::milliseconds timeout)
{
    const QString launcher = launcherPath();
    // Fails before any port is taken or process started, with a message that names the package.
    if (launcher.isEmpty() || !QFileInfo(launcher).isExecutable())
        throw std::runtime_error("the document database emulator is not installed (package "
                                 "google-cloud-cli-firestore-emulator; run scripts/install-deps to check): '" +
                                 launcher.toStdString() + "'");

    // Built with new because the constructor is private, which make_unique cannot reach.
    std::unique_ptr<FirestoreEmulator> emulator(new FirestoreEmulator());
    const quint16 port = freeLoopbackPort();
    emulator->m_url = QUrl(u"http://127.0.0.1:"_s + QString::number(port));
    // The port in the name keeps the logs of test programs that run at the same time apart.
    emulator->m_logPath = QDir::temp().filePath(u"firestore-emulator-"_s + QString::number(port) + u".log"_s);

    // Its own process group, since the launcher is a shell script that runs Java as a
    // child and stopping must reach both; still in the test's session, which the harness
    // ends even when the test crashes.
    emulator->m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    emulator->m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Both channels go to one file, so the tail on failure shows stdout and stderr together.
    emulator->m_process.setStandardOutputFile(emulator->m_logPath);
    emulator->m_process.start(launcher, {u"start"_s, u"--host=127.0.0.1"_s, u"--port="_s + QString::number(port)});
    if (!emulator->m_process.waitForStarted())
        throw std::runtime_error("the document database emulator did not start: " +
                                 emulator->m_process.errorString().toStdString());

    QNetworkAccessManager network;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!answers(network, emulator->m_url)) {
        // Checked after each failed probe, so an emulator that exits throws at once instead of
        // waiting out the timeout.
        if (emulator->m_process.state() == QProcess::NotRunning)
            throw std::runtime_error("the document database emulator stopped while starting:\n" +
                                     tail(emulator->m_logPath).toStdString());
        if (elapsed.elapsed() > timeout.count())
            throw std::runtime_error("the document database emulator did not answer in time:\n" +
                                     tail(emulator->m_logPath).toStdString());
        // Waits the poll interval in a local event loop instead of sleeping, so Qt events keep
        // being processed between probes.
        QEventLoop pause;
        QTimer::singleShot(kPollInterval, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return emulator;
}

FirestoreEmulator::~FirestoreEmulator()
{
    stop();
}

void FirestoreEmulator::stop()
{
    const qint64 pid = m_process.processId();
    // Nothing to do if the process never started or has already exited.
    if (m_process.state() == QProcess::NotRunning || pid <= 0)
        return;
    ::kill(-static_cast<pid_t>(pid), SIGTERM);
    if (!m_process.waitForFinished(static_cast<int>(kStopGrace.count()))) {
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
        m_process.waitForFinished();
    }
}

} // namespace tavi::testing
