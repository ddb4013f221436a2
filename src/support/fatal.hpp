#pragma once

#include <string_view>

namespace support {

// Ends the process at once after writing the message to standard error. No destructors,
// atexit handlers or stream flushes of the program run: this is the fail-fast path for
// broken invariants.
[[noreturn]] void fatal(std::string_view message);

}  // namespace support
