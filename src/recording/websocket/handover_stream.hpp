#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "recording/websocket/client_errors.hpp"

namespace recording::websocket {

// Follows the frame headers of the incoming byte stream so that a frame over the limit fails
// the read as soon as its header arrives, before its payload is buffered.
class IncomingFrameLimit {
public:
    explicit IncomingFrameLimit(std::uint64_t max_payload_bytes)
        : m_max_payload_bytes(max_payload_bytes) {}

    boost::beast::error_code inspect(const std::uint8_t* data, std::size_t size);

private:
    std::uint64_t m_max_payload_bytes;
    std::uint64_t m_payload_left = 0;
    std::array<std::uint8_t, 14> m_header{};
    std::size_t m_header_size = 0;
};

// Beast only speaks a WebSocket over a stream it opened itself. We do the opening handshake
// ourselves (exact headers, redirects), so this layer answers Beast's own handshake locally:
// it swallows Beast's request and replies with a matching 101, then hands over to the real
// transport, first replaying any frame bytes that arrived together with the service's answer.
template <class Next>
class HandoverStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit HandoverStream(std::uint64_t max_frame_bytes, Args&&... args)
        : m_next(std::forward<Args>(args)...), m_frame_limit(max_frame_bytes) {}

    Next& next_layer() { return m_next; }
    const Next& next_layer() const { return m_next; }
    executor_type get_executor() { return m_next.get_executor(); }

    // The frame bytes read together with the service's 101 answer; they come first.
    void begin_handover(std::string leftover_frames) {
        m_in_handover = true;
        m_leftover = std::move(leftover_frames);
        m_leftover_offset = 0;
    }
    void end_handover() { m_in_handover = false; }

    // Counts the bytes that reached the transport, so a caller can tell when a frame is out.
    std::uint64_t bytes_written() const { return m_bytes_written; }
    // Counts the bytes that came from the transport, so a caller can tell the peer is there.
    std::uint64_t bytes_read() const { return m_bytes_read; }

    // The blocking calls serve only Beast's handshake during the handover.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
        ec = {};
        if (!m_in_handover) {
            ec = boost::asio::error::operation_not_supported;
            return 0;
        }
        const std::size_t size = boost::asio::buffer_size(buffers);
        std::string bytes(size, '\0');
        boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
        m_handover_request += bytes;
        if (m_handover_request.find("\r\n\r\n") != std::string::npos) prepare_handover_answer();
        return size;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        boost::beast::error_code ec;
        const std::size_t size = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return size;
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
        ec = {};
        if (!m_in_handover) {
            ec = boost::asio::error::operation_not_supported;
            return 0;
        }
        if (m_handover_answer_offset < m_handover_answer.size()) {
            const std::size_t size = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(m_handover_answer) + m_handover_answer_offset);
            m_handover_answer_offset += size;
            return size;
        }
        ec = boost::asio::error::would_block;
        return 0;
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::beast::error_code ec;
        const std::size_t size = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return size;
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& target) {
                start_read(std::move(handler), target);
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& source) {
                m_next.async_write_some(
                    source, [this, handler = std::move(handler)](boost::beast::error_code ec,
                                                                 std::size_t size) mutable {
                        m_bytes_written += size;
                        handler(ec, size);
                    });
            },
            token, buffers);
    }

private:
    void prepare_handover_answer();

    template <class Handler, class MutableBufferSequence>
    void start_read(Handler handler, const MutableBufferSequence& buffers) {
        if (m_leftover_offset < m_leftover.size()) {
            const std::size_t size = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(m_leftover) + m_leftover_offset);
            m_leftover_offset += size;
            const boost::beast::error_code ec = inspect(buffers, size);
            boost::asio::post(get_executor(), [handler = std::move(handler), ec, size]() mutable {
                handler(ec, size);
            });
            return;
        }
        m_next.async_read_some(buffers, [this, buffers, handler = std::move(handler)](
                                            boost::beast::error_code ec, std::size_t size) mutable {
            m_bytes_read += size;
            if (!ec) ec = inspect(buffers, size);
            handler(ec, size);
        });
    }

    template <class MutableBufferSequence>
    boost::beast::error_code inspect(const MutableBufferSequence& buffers, std::size_t size) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             size > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer buffer(*it);
            const std::size_t part = std::min(size, buffer.size());
            if (auto ec =
                    m_frame_limit.inspect(static_cast<const std::uint8_t*>(buffer.data()), part))
                return ec;
            size -= part;
        }
        return {};
    }

    Next m_next;
    IncomingFrameLimit m_frame_limit;
    bool m_in_handover = false;
    std::string m_handover_request;
    std::string m_handover_answer;
    std::size_t m_handover_answer_offset = 0;
    std::string m_leftover;
    std::size_t m_leftover_offset = 0;
    std::uint64_t m_bytes_written = 0;
    std::uint64_t m_bytes_read = 0;
};

// The answer Beast's handshake expects for the request it wrote.
std::string make_handover_answer(const std::string& beast_request);

template <class Next>
void HandoverStream<Next>::prepare_handover_answer() {
    m_handover_answer = make_handover_answer(m_handover_request);
    m_handover_answer_offset = 0;
}

// Closing the WebSocket tears down the transport underneath this layer.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, HandoverStream<Next>& stream,
                    TeardownHandler&& handler) {
    using boost::beast::async_teardown;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, HandoverStream<Next>& stream,
              boost::beast::error_code& ec) {
    using boost::beast::teardown;
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace recording::websocket
