#pragma once

#include <QString>

namespace tavi::screens {

// A saved phrase as the library shows it.
struct TaviPhrase {
    QString id;
    QString text;
    int useCount = 0;

    bool operator==(const TaviPhrase &) const = default;
};

} // namespace tavi::screens
