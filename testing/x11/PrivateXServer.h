#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>

namespace tavi::testing {

// An X server of one test's own (Xvfb on a display it picks itself), which the test may
// stop to play a lost connection.
class PrivateXServer : public QObject {
    Q_OBJECT
public:
    explicit PrivateXServer(QObject *parent = nullptr);
    ~PrivateXServer() override;

    // Starts the server and waits until it accepts clients.
    bool start();
    // The server goes away, and every connection to it with it.
    void stop();
    // The server dies at once, as a crash leaves it: no goodbye to its clients.
    void kill();

    // ":N", empty until started.
    QByteArray displayName() const { return m_displayName; }

private:
    QProcess m_process;
    QByteArray m_displayName;
};

} // namespace tavi::testing
