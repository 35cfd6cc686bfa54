#pragma once

// Moved to the shared test support; this name stays until every includer uses the new one.
#include "Tavi_Ruved/testsupport/FakeWindows.h"
