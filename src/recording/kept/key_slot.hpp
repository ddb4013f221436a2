#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recording/journal/journal_key.hpp"
#include "support/result.hpp"

namespace recording::kept {

// Where the journals' master key is, once the key store has answered. The store is asked off
// the event loop at start-up and may take seconds; until it answers the key is pending, and a
// recording keeps its audio in memory. Thread-safe.
class KeySlot {
public:
    enum class Status { Pending, Known, Absent };

    struct Look {
        Status status = Status::Pending;
        std::shared_ptr<const journal::MasterKey> key;  // while known
        std::string failure;                            // while absent: why, never key bytes
    };

    // The store's answer; only the first one counts.
    void provide(support::Result<journal::MasterKey> answer) {
        std::lock_guard lock(m_mutex);
        if (m_look.status != Status::Pending) return;
        if (answer) {
            m_look.status = Status::Known;
            m_look.key = std::make_shared<const journal::MasterKey>(std::move(answer.value()));
        } else {
            m_look.status = Status::Absent;
            m_look.failure = answer.error_text();
        }
    }

    Look look() const {
        std::lock_guard lock(m_mutex);
        return m_look;
    }

private:
    mutable std::mutex m_mutex;
    Look m_look;
};

}  // namespace recording::kept
