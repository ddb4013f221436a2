#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "shell/event_loop.hpp"

namespace shell {

// Stands in for the shell's event loop: tasks posted from any thread wait in a queue until
// the test runs them on its own thread, which thereby plays the event-loop thread.
class QueuedEventLoop final : public EventLoop {
public:
    void post(Task task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_posted.notify_all();
    }

    // Runs the tasks already posted; answers how many ran.
    int run_pending() {
        int ran = 0;
        while (auto task = take(std::chrono::steady_clock::now())) {
            task();
            ++ran;
        }
        return ran;
    }

    // Runs tasks as they are posted until `done` holds; false when it still does not after
    // `limit`.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            Task task = take(give_up);
            if (!task) return done();
            task();
        }
        return true;
    }

private:
    Task take(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(m_mutex);
        if (!m_posted.wait_until(lock, until, [this] { return !m_tasks.empty(); })) return {};
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        return task;
    }

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<Task> m_tasks;
};

}  // namespace shell
