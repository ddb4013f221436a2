/*
 * Runs one recording session on its own thread and hands the result back through a Slot that the
 * handle and the thread share under its mutex. The thread stores the result, sets finished and
 * runs the end notice, all under the slot lock. let_go clears the notice under that same lock.
 * join waits for the thread, then moves the result out. A missing result, from a body that threw
 * or an empty handle, becomes an error.
 */
#include "recording/join_handle.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "support/fatal.hpp"

namespace recording {

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        // The current thread is detached first. Move-assigning over a joinable std::thread would
        // call std::terminate.
        let_go();
        m_thread = std::move(other.m_thread);
        m_slot = std::move(other.m_slot);
    }
    return *this;
}

JoinHandle::~JoinHandle() {
    let_go();
}

void JoinHandle::let_go() {
    if (m_slot) {
        // Under the slot's lock: once this returns, the thread no longer runs the notice.
        std::lock_guard lock(m_slot->mutex);
        m_slot->on_end = nullptr;
    }
    // The thread is detached, not joined, so dropping a handle never waits for a session.
    if (m_thread.joinable()) m_thread.detach();
}

JoinHandle JoinHandle::spawn(const SessionBody& body, upload::UploadParams params,
                             SessionEndNotice on_end) {
    JoinHandle handle;
    handle.m_slot = std::make_shared<Slot>();
    handle.m_slot->on_end = std::move(on_end);
    try {
        handle.m_thread = std::thread(
            [body, slot = handle.m_slot](upload::UploadParams thread_params) {
                std::optional<SessionResult> result;
                try {
                    result.emplace(body(std::move(thread_params)));
                } catch (...) {
                    // The empty result answers "录音线程异常" at the join.
                }
                std::lock_guard lock(slot->mutex);
                slot->result = std::move(result);
                slot->finished = true;
                // This runs while the slot mutex is held, which is why the notice must not wait.
                if (slot->on_end) slot->on_end();
            },
            std::move(params));
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to spawn the recording thread: ") + error.what());
    }
    return handle;
}

bool JoinHandle::finished() const {
    if (!m_slot) return false;
    std::lock_guard lock(m_slot->mutex);
    return m_slot->finished;
}

SessionResult JoinHandle::join() {
    // A default-made or already-joined handle gets the error instead of an exception from join.
    if (!m_thread.joinable()) return support::make_error("录音线程异常");
    try {
        m_thread.join();
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to join the recording thread: ") + error.what());
    }
    // Moving the slot out makes finished() give false after a join.
    std::shared_ptr<Slot> slot = std::move(m_slot);
    if (!slot || !slot->result) return support::make_error("录音线程异常");
    return std::move(*slot->result);
}

}  // namespace recording
