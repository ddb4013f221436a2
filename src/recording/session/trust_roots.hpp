#pragma once

#include <string>

namespace recording::session {

// The public root certificates built into the program (PEM), taken from the Mozilla set at
// build time. The system's certificate store is never consulted.
const std::string& builtin_trust_roots();

}  // namespace recording::session
