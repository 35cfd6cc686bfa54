#pragma once

#include <QLoggingCategory>
#include <QString>

namespace tavi {

Q_DECLARE_LOGGING_CATEGORY(lcInstanceLock)

// A lock that one running app holds on a file in the user's own state folder, for as
// long as the process lives. It finds a running app where the instance channel cannot
// be made (a folder someone else took, a path too long for a socket): two instances
// must never write one account's unsaved writes at the same time. The file is named for
// the host, so a home folder shared by two machines lets each run its own app. Main
// thread; the kernel lets go of the lock when the process ends, however it ends.
class InstanceLock {
public:
    enum class Outcome {
        held,
        // Another process of this user on this host holds it: that is the app.
        heldByAnother,
        // The folder or its file system takes no lock; the app runs as if held.
        unavailable,
    };

    // <state folder>/instance-<host name>.lock
    static QString defaultPath();

    explicit InstanceLock(QString path = defaultPath());
    ~InstanceLock();
    Q_DISABLE_COPY_MOVE(InstanceLock)

    Outcome take();
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace tavi
