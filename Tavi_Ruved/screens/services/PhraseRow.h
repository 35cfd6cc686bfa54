#pragma once

#include <QString>

namespace tavi::screens {

// A saved phrase as the library shows it.
struct PhraseRow {
    QString id;
    QString text;
    int useCount = 0;

    bool operator==(const PhraseRow &) const = default;
};

} // namespace tavi::screens
