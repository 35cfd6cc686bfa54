/*
 * Network queries that on this platform always answer -1 and an empty string.
 */
#pragma once

#include <QString>

namespace VZV {

class VZVNetworkInfo {
public:
    static int getNetworkType() { return -1; }
    static QString getNetworkRadioType() { return QString(); }
};

} // namespace VZV
