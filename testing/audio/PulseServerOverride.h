#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavi::testing {

// Points every new connection to a sound server, this process's and its children's, at
// `address` until it goes out of scope.
class PulseServerOverride {
public:
    explicit PulseServerOverride(const QString &address);
    ~PulseServerOverride();
    Q_DISABLE_COPY_MOVE(PulseServerOverride)

private:
    std::optional<QByteArray> m_previous;
};

} // namespace tavi::testing
