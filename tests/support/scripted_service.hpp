#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace scripted_service {

// Receives what the service finds wrong with the client, or with its own script: a test turns
// it into a failure, a benchmark into an error.
using FailureReport = std::function<void(const std::string&)>;

// One frame as the service sees it, unmasked.
struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    std::string payload;
};

inline constexpr std::uint8_t text_opcode = 1;
inline constexpr std::uint8_t binary_opcode = 2;
inline constexpr std::uint8_t continuation_opcode = 0;
inline constexpr std::uint8_t close_opcode = 8;
inline constexpr std::uint8_t ping_opcode = 9;
inline constexpr std::uint8_t pong_opcode = 10;

// Thrown when the client closed the TCP connection while the script expected more.
struct PeerClosed : std::runtime_error {
    PeerClosed() : std::runtime_error("the client closed the connection") {}
};

// The service side of one TCP connection, with blocking reads that give up after 10 s so a
// broken client cannot hang the test. Every frame read is checked to be masked.
class Peer {
public:
    Peer(int socket, FailureReport report);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    std::string read_request();
    std::string read_bytes(std::size_t count);
    void accept_upgrade(const std::string& request, std::string_view extra_headers = {});
    void write_raw(std::string_view bytes);
    Frame read_frame();
    void send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
    void send_text(std::string_view text) { send_frame(text_opcode, text); }
    // Reads until the client closes the connection; reports a failure for each further frame.
    void expect_eof();
    void close();
    // Ends the connection with a TCP reset instead of an orderly close.
    void reset();
    void set_receive_buffer(int bytes);

private:
    std::size_t read_some(char* data, std::size_t size);
    void read_exact(char* data, std::size_t size);
    int m_socket;
    FailureReport m_report;
    std::string m_pending;
};

// A condition the service script and the test wait on.
class Signal {
public:
    void notify();
    bool wait(std::chrono::seconds limit = std::chrono::seconds(15));

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_set = false;
};

enum class Family { V4, V6 };

// Listens on loopback and runs the script for each accepted connection, one at a time.
class ScriptedServer {
public:
    using Script = std::function<void(Peer&, int connection_index)>;
    ScriptedServer(Script script, FailureReport report, Family family = Family::V4);
    ~ScriptedServer();

    std::uint16_t port() const { return m_port; }
    int connections() const { return m_connections; }
    std::string url(std::string_view path = "/emr/realtime/7?access_token=secret") const;

private:
    void serve();
    Script m_script;
    FailureReport m_report;
    Family m_family;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// A loopback port on which nothing listens.
std::uint16_t unused_port();

}  // namespace scripted_service
