#pragma once

#include "platform/desktop/PasteboardInserterError.h"

#include <QByteArray>

#include <exception>

namespace tavi {

// A paste error on its way out of a finish, with the text the overlay shows.
class PasteFailure : public std::exception {
public:
    explicit PasteFailure(desktop::PasteboardInserterError error);

    desktop::PasteboardInserterError error() const { return m_error; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    desktop::PasteboardInserterError m_error;
    QByteArray m_what;
};

} // namespace tavi
