/*
 * Answers Beast's local handshake and limits the size of incoming frames for the handover stream.
 * make_handover_answer takes the Sec-WebSocket-Key out of the request text Beast wrote and builds
 * the 101 reply whose accept value Beast will check. IncomingFrameLimit::inspect is fed every
 * received chunk in order. It keeps the header bytes and the remaining payload count between
 * calls, so a header split across reads is still parsed.
 */
#include "recording/websocket/handover_stream.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "recording/websocket/opening_handshake.hpp"

namespace recording::websocket {

std::string make_handover_answer(const std::string& beast_request) {
    static constexpr std::string_view header = "\r\nSec-WebSocket-Key:";
    std::string key;
    // The header name is matched without regard to case, and the leading CRLF keeps a longer name
    // that merely ends in it from matching.
    const auto found = std::search(beast_request.begin(), beast_request.end(), header.begin(),
                                   header.end(), [](char a, char b) {
                                       return std::tolower(static_cast<unsigned char>(a)) ==
                                              std::tolower(static_cast<unsigned char>(b));
                                   });
    if (found != beast_request.end()) {
        std::size_t position =
            static_cast<std::size_t>(found - beast_request.begin()) + header.size();
        while (position < beast_request.size() && beast_request[position] == ' ') ++position;
        const std::size_t end = beast_request.find("\r\n", position);
        key = beast_request.substr(position, end - position);
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           websocket_accept_for(key) + "\r\n\r\n";
}

boost::beast::error_code IncomingFrameLimit::inspect(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (m_payload_left > 0) {
            const std::uint64_t skip = std::min<std::uint64_t>(m_payload_left, size);
            m_payload_left -= skip;
            data += skip;
            size -= static_cast<std::size_t>(skip);
            continue;
        }
        // Header bytes are collected one at a time. At most 14 are needed: 2 fixed, 8 of extended
        // length and 4 of mask.
        m_header[m_header_size++] = *data++;
        --size;
        if (m_header_size < 2) continue;
        const std::uint8_t short_length = m_header[1] & 0x7f;
        // Example: a second byte of 0xFE sets the mask bit and length code 126, so 8 bytes are
        // needed and the length is read big-endian from bytes 2 and 3; 0x01 0x00 gives 256.
        std::size_t needed = 2 + ((m_header[1] & 0x80) != 0 ? 4 : 0);
        if (short_length == 126) needed += 2;
        if (short_length == 127) needed += 8;
        if (m_header_size < needed) continue;
        std::uint64_t length = short_length;
        if (short_length >= 126) {
            const std::size_t length_bytes = short_length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | m_header[2 + i];
        }
        m_header_size = 0;
        // The error comes as soon as the header is complete, before any of the payload is
        // consumed.
        if (length > m_max_payload_bytes) return make_error_code(ClientError::frame_too_big);
        m_payload_left = length;
    }
    return {};
}

}  // namespace recording::websocket
