#pragma once

#include <QObject>

class QSocketNotifier;

namespace tavi {

// Turns SIGTERM and SIGINT into a signal on the main thread, so that a logout or a
// Ctrl+C ends the app through the same quit as its menu (restoring muted audio first).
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
};

} // namespace tavi
