#include "platform/desktop/Pasteboard.h"

#include <QPointer>

namespace tavi::desktop {

namespace {

// A copy that slips in between a catch-up and the claim is rare; two in a row means
// another program keeps copying, and its copy is what the user last made.
constexpr int takeAttempts = 2;

} // namespace

QCoro::Task<std::optional<quint64>> Pasteboard::takeWithText(QString text)
{
    QPointer<Pasteboard> self(this);
    for (int attempt = 0; attempt < takeAttempts; ++attempt) {
        QCoro::Task<> catchingUp = catchUpForPlacement();
        co_await std::move(catchingUp);
        if (!self)
            co_return std::nullopt;
        const quint64 placement = placeText(text);
        if (holds(placement))
            co_return placement;
    }
    co_return std::nullopt;
}

} // namespace tavi::desktop

#include "moc_Pasteboard.cpp"
