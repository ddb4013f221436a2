#pragma once

#include <cstddef>

namespace recording::websocket {

// What the client accepts from the service; what it sends has no limit.
inline constexpr std::size_t max_incoming_message_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t max_incoming_frame_bytes = 16 * 1024 * 1024;
}  // namespace recording::websocket
