#pragma once

namespace app {

// Assembles the web-view shell, builds the packaged configuration on its own thread and
// runs the event loop. Never returns: the process ends with the loop's exit code.
[[noreturn]] void run();

}  // namespace app
