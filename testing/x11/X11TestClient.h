#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tavi::testing {

// Another X client for tests, run as its own process: the paste target (a focused
// window that fetches the clipboard on Ctrl+V), a clipboard owner, or a clipboard
// manager (it fetches every new clipboard at once). Each reports on
// stdout one line per event; this collects them while the event loop runs.
class X11TestClient : public QObject {
    Q_OBJECT
public:
    static QString pasteTargetProgram();
    static QString clipboardOwnerProgram();
    static QString clipboardManagerProgram();

    explicit X11TestClient(QObject *parent = nullptr);
    ~X11TestClient() override;

    // Starts the program and waits for its READY line.
    bool start(const QString &program, const QStringList &arguments,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void stop();

    // The rest of each line that began with `kind` ("KEY", "FETCHED", "SERVED", ...).
    QStringList lines(const QString &kind) const;
    bool waitForLines(const QString &kind, int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The fetches of the paste target or the clipboard manager, decoded.
    QStringList fetchedTexts() const;
    // The clipboard owner lost the clipboard to another program.
    bool hasLost() const { return !lines(QStringLiteral("LOST")).isEmpty(); }

    // Reads the clipboard as another program would (through xclip), keeping this
    // process's event loop running so that a clipboard we own can be served.
    static std::optional<QByteArray> readClipboard(const QString &target,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    void readOutput();

    QProcess m_process;
    QByteArray m_pending;
    QList<QByteArray> m_lines;
};

} // namespace tavi::testing
