#pragma once

#include <QString>

namespace tavi {

// The backend's answer for one dictation or spoken instruction, or a local fallback.
struct DictationRoute {
    QString sttProvider;
    QString sttModel;
    QString cleanupProvider;
    QString cleanupModel;
    QString token;
    qint64 monthlySeconds = 0;
    bool overMonthlyLimit = false;
    QString source;

    bool operator==(const DictationRoute &) const = default;
};

} // namespace tavi
