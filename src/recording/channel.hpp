#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace recording {

enum class SendError { Full, Closed };

enum class ReceiveStatus { Message, Empty, Closed };

template <typename T>
struct Received {
    ReceiveStatus status;
    std::optional<T> message;
};

namespace detail {

// Fixed ring of slots allocated once, so a send never allocates. The mutex is held only
// to move one item in or out; a sender never waits for the receiver. The receiver may wait
// for an item: the sender then wakes it, after letting go of the mutex.
template <typename T>
class ChannelCore {
public:
    explicit ChannelCore(std::size_t capacity) : m_slots(capacity) {}

    std::optional<SendError> try_send(T&& item) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_receiver_alive) return SendError::Closed;
            if (m_count == m_slots.size()) return SendError::Full;
            m_slots[(m_head + m_count) % m_slots.size()].emplace(std::move(item));
            ++m_count;
        }
        m_arrived.notify_one();
        return std::nullopt;
    }

    Received<T> try_receive() {
        std::unique_lock lock(m_mutex);
        return take(lock);
    }

    Received<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_until(lock, deadline, [this] { return m_count != 0 || !m_sender_alive; });
        return take(lock);
    }

    void close_sender() {
        {
            std::lock_guard lock(m_mutex);
            m_sender_alive = false;
        }
        m_arrived.notify_one();
    }

    void close_receiver() {
        std::lock_guard lock(m_mutex);
        m_receiver_alive = false;
        // Nobody will read what is left; release it now rather than with the last handle.
        for (auto& slot : m_slots) slot.reset();
        m_count = 0;
    }

private:
    Received<T> take(std::unique_lock<std::mutex>&) {
        if (m_count == 0) {
            return {m_sender_alive ? ReceiveStatus::Empty : ReceiveStatus::Closed, std::nullopt};
        }
        std::optional<T> item = std::move(m_slots[m_head]);
        m_slots[m_head].reset();
        m_head = (m_head + 1) % m_slots.size();
        --m_count;
        return {ReceiveStatus::Message, std::move(item)};
    }

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::optional<T>> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    bool m_sender_alive = true;
    bool m_receiver_alive = true;
};

enum class ChannelSide { Sending, Receiving };

// What both ends share: they are move-only, and each closes its side of the channel exactly
// once, when released or destroyed.
template <typename T, ChannelSide side>
class ChannelEnd {
public:
    ChannelEnd() = default;
    explicit ChannelEnd(std::shared_ptr<ChannelCore<T>> core) : m_core(std::move(core)) {}
    ChannelEnd(ChannelEnd&&) noexcept = default;
    ChannelEnd& operator=(ChannelEnd&& other) noexcept {
        if (this != &other) {
            release();
            m_core = std::move(other.m_core);
        }
        return *this;
    }
    ChannelEnd(const ChannelEnd&) = delete;
    ChannelEnd& operator=(const ChannelEnd&) = delete;
    ~ChannelEnd() { release(); }

    void release() {
        if (!m_core) return;
        if constexpr (side == ChannelSide::Sending) {
            m_core->close_sender();
        } else {
            m_core->close_receiver();
        }
        m_core.reset();
    }

protected:
    ChannelCore<T>* core() const { return m_core.get(); }

private:
    std::shared_ptr<ChannelCore<T>> m_core;
};

}  // namespace detail

// The one sending end of a bounded channel. Move-only; dropping it closes the channel for
// the receiver once the queued items are taken. Thread-safe against its Receiver.
template <typename T>
class Sender : public detail::ChannelEnd<T, detail::ChannelSide::Sending> {
public:
    using detail::ChannelEnd<T, detail::ChannelSide::Sending>::ChannelEnd;

    // Never waits: answers Full when the channel holds its capacity, Closed when the
    // receiver is gone. The item is dropped in both cases.
    std::optional<SendError> try_send(T item) {
        auto* core = this->core();
        if (!core) return SendError::Closed;
        return core->try_send(std::move(item));
    }
};

// The one receiving end of a bounded channel. Move-only; dropping it makes every later
// send fail at once with Closed.
template <typename T>
class Receiver : public detail::ChannelEnd<T, detail::ChannelSide::Receiving> {
public:
    using detail::ChannelEnd<T, detail::ChannelSide::Receiving>::ChannelEnd;

    // Never waits: Message with the oldest item, Empty, or Closed once the sender is gone
    // and nothing is left.
    Received<T> try_receive() {
        auto* core = this->core();
        if (!core) return {ReceiveStatus::Closed, std::nullopt};
        return core->try_receive();
    }

    // Waits until an item comes, the channel closes or `deadline` passes, whichever is first;
    // then answers as try_receive does (Empty when the deadline passed with nothing).
    Received<T> receive_until(std::chrono::steady_clock::time_point deadline) {
        auto* core = this->core();
        if (!core) return {ReceiveStatus::Closed, std::nullopt};
        return core->receive_until(deadline);
    }
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace recording
