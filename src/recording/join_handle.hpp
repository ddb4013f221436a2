#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "recording/recording_types.hpp"
#include "recording/upload/upload_session.hpp"

namespace recording {

// The body of the recording thread: the live upload session.
using SessionBody = std::function<SessionResult(upload::UploadParams)>;

// Runs on the recording thread right after the session body has returned. It must not wait:
// it only hands the news to the event loop.
using SessionEndNotice = std::function<void()>;

// The join handle of one recording thread. Dropping it without join() lets the thread go:
// nothing waits for it, its result is discarded and its end notice no longer runs.
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle();

    // Starts the thread; a thread that cannot be created ends the process.
    static JoinHandle spawn(const SessionBody& body, upload::UploadParams params,
                            SessionEndNotice on_end);

    bool joinable() const { return m_thread.joinable(); }
    // True once the session body has returned: join() then only reaps the thread. Thread-safe.
    bool finished() const;
    // Waits for the body to return. "录音线程异常" when it ended without a result.
    SessionResult join();

private:
    struct Slot {
        std::mutex mutex;
        bool finished = false;
        std::optional<SessionResult> result;
        SessionEndNotice on_end;
    };

    void let_go();

    std::thread m_thread;
    std::shared_ptr<Slot> m_slot;
};

}  // namespace recording
