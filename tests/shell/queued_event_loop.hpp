#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/event_loop.hpp"

namespace shell {

// Stands in for the shell's event loop: tasks posted from any thread wait in a queue until
// the test runs them on its own thread, which thereby plays the event-loop thread. Repeating
// timers tick only when the test says so.
class QueuedEventLoop final : public EventLoop {
public:
    std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval, Task tick) override {
        auto entry = std::make_shared<TimerEntry>(TimerEntry{interval, std::move(tick), true});
        m_timers.push_back(entry);
        return std::make_unique<Timer>(std::move(entry));
    }

    // Runs one tick of every live timer; answers how many ticked.
    int tick_timers() {
        int ticked = 0;
        // A tick may add or end timers; only those live before it are considered.
        const auto timers = m_timers;
        for (const auto& entry : timers) {
            if (!entry->alive) continue;
            entry->tick();
            ++ticked;
        }
        std::erase_if(m_timers, [](const auto& entry) { return !entry->alive; });
        return ticked;
    }

    // The interval of each live timer.
    std::vector<std::chrono::milliseconds> timer_intervals() const {
        std::vector<std::chrono::milliseconds> intervals;
        for (const auto& entry : m_timers) {
            if (entry->alive) intervals.push_back(entry->interval);
        }
        return intervals;
    }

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

    // Waits, without running anything, until a task is queued; false when none is by `limit`.
    bool wait_until_posted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_posted.wait_for(lock, limit, [this] { return !m_tasks.empty(); });
    }

private:
    struct TimerEntry {
        std::chrono::milliseconds interval;
        Task tick;
        bool alive;
    };

    class Timer final : public RepeatingTimer {
    public:
        explicit Timer(std::shared_ptr<TimerEntry> entry) : m_entry(std::move(entry)) {}
        ~Timer() override { m_entry->alive = false; }

    private:
        std::shared_ptr<TimerEntry> m_entry;
    };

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
    std::vector<std::shared_ptr<TimerEntry>> m_timers;
};

}  // namespace shell
