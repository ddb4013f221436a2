#pragma once

#include <cstddef>

namespace recording::transport {

// An HTTP answer (a proxy's to CONNECT, the service's to the upgrade) whose header is larger
// than this is treated as an attack.
inline constexpr std::size_t max_handshake_answer_bytes = 64 * 1024;

}  // namespace recording::transport
