#pragma once

#include <QObject>

#include <vector>

class QSocketNotifier;

namespace tavi {

// Turns SIGTERM, SIGINT and SIGHUP into a signal on the main thread, so that a logout, a
// Ctrl+C or the closing of the app's terminal ends the app through the same quit as its
// menu (restoring muted audio first). A SIGHUP ignored at start (nohup) stays ignored.
// One per process.
class UnixSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalWatcher(QObject *parent = nullptr);
    ~UnixSignalWatcher() override;

    bool isWatching() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void terminationRequested(int signalNumber);

private:
    void drain();

    QSocketNotifier *m_notifier = nullptr;
    std::vector<int> m_watched;
};

} // namespace tavi
