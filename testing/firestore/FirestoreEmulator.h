#pragma once

#include <QProcess>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace tavi::testing {

// The document database's own emulator, run for one test program on a free loopback
// port. It tells us whether our requests are right; the loopback fake is what injects
// failures.
class FirestoreEmulator {
public:
    static inline const QString kProject = QStringLiteral("demo-tavi");
    static constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(90);

    // Starts the emulator and returns once it answers. Throws std::runtime_error saying
    // what is missing or what went wrong (with the end of the emulator's output).
    static std::unique_ptr<FirestoreEmulator> start(std::chrono::milliseconds timeout = kStartTimeout);
    // Stops the emulator and the Java process under it.
    ~FirestoreEmulator();
    FirestoreEmulator(const FirestoreEmulator &) = delete;
    FirestoreEmulator &operator=(const FirestoreEmulator &) = delete;

    QUrl url() const { return m_url; } // http://127.0.0.1:<port>, the service's base URL

    // TAVI_FIRESTORE_EMULATOR when set, else the launcher found when the build was configured.
    static QString launcherPath();

    // An unsigned JWT-shaped identity token for `uid`, which the emulator accepts.
    static QString unsignedToken(const QString &uid);

private:
    FirestoreEmulator() = default;
    void stop();

    QProcess m_process;
    QUrl m_url;
    QString m_logPath;
};

} // namespace tavi::testing
