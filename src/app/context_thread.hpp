#pragma once

#include "config/packaged_config.hpp"

namespace app {

// Builds the packaged configuration on a thread of its own with an 8 MiB stack and waits
// for it. A thread that cannot be started ends the process.
config::PackagedConfig build_config_on_context_thread(config::PageFiles page_files);

}  // namespace app
