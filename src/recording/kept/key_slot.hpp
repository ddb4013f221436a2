#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "recording/journal/journal_key.hpp"
#include "support/result.hpp"

namespace recording::kept {

// Where the journals' keys are, once the key store has answered: the one new journals are
// sealed with and every other one within reach, which may open older journals. The store is
// asked off the event loop at start-up and may take seconds; until it answers the keys are
// pending, and a recording keeps its audio in memory. Thread-safe.
class KeySlot {
public:
    enum class Status { Pending, Known, Absent };

    struct Look {
        Status status = Status::Pending;
        std::shared_ptr<const journal::JournalKeys> keys;  // while known
        std::shared_ptr<const journal::MasterKey> key;     // while known: the sealing one
        std::string failure;                               // while absent: why, never key bytes
    };

    // The store's answer; only the first one counts.
    void provide(support::Result<journal::MasterKey> answer) {
        if (!answer) return provide(answer.error());
        provide(journal::JournalKeys(std::move(answer.value())));
    }

    void provide(support::Error failure) {
        provide(support::Result<journal::JournalKeys>(std::move(failure)));
    }

    void provide(support::Result<journal::JournalKeys> answer) {
        std::lock_guard lock(m_mutex);
        if (m_look.status != Status::Pending) return;
        if (answer) {
            m_look.status = Status::Known;
            m_look.keys = std::make_shared<const journal::JournalKeys>(std::move(answer.value()));
            m_look.key =
                std::shared_ptr<const journal::MasterKey>(m_look.keys, &m_look.keys->sealing());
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
