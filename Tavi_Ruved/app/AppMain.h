#pragma once

#include <functional>

namespace tavi {

class TaviApp;

// The whole life of the process, as main runs it: the single-instance hand-off, the
// application object, the app over the session's own desktop and the configured peers,
// and how it ends. A test that plays the end of a session runs the same in a child, so
// the child ends exactly as the app does; `launched` then puts the app in the state the
// test needs, once it has launched.
[[noreturn]] void runAppAndEnd(int argc, char *argv[], const std::function<void(TaviApp &)> &launched = {});

} // namespace tavi
