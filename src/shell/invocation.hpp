#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/event_loop.hpp"
#include "shell/managed_state.hpp"
#include "shell/window.hpp"

namespace shell {

// The arguments of one call: a JSON value, or raw bytes when the page posted a buffer.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Answers one call from the page exactly once. A second answer is ignored; a call left
// without an answer is rejected by the shell when its reply is released. Move-only, so a
// command may keep it and answer later, on the event-loop thread.
class Responder {
public:
    using Deliver = std::function<void(bool success, std::string text)>;

    Responder() = default;
    explicit Responder(Deliver deliver) : m_deliver(std::move(deliver)) {}
    Responder(Responder&& other) noexcept : m_deliver(std::exchange(other.m_deliver, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept {
        m_deliver = std::exchange(other.m_deliver, nullptr);
        return *this;
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // `json_text` is the serialized JSON value the page's promise resolves with.
    void resolve_json(std::string json_text) { deliver(true, std::move(json_text)); }
    void reject(std::string message) { deliver(false, std::move(message)); }

private:
    void deliver(bool success, std::string text) {
        if (!m_deliver) return;
        auto deliver_once = std::move(m_deliver);
        m_deliver = nullptr;
        deliver_once(success, std::move(text));
    }

    Deliver m_deliver;
};

// One call of a native command from the page, as the shell hands it to the command handler.
struct Invocation {
    std::string command;
    Payload payload;
    Window& window;
    ManagedState& state;
    EventLoop& event_loop;
    Responder responder;
};

// Answers the call and gives true when it knows the command; gives false otherwise and the
// shell rejects the call with "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace shell
