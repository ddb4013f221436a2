/*
 * Runs posted jobs, one after another, on one detached thread per worker. The worker and its
 * thread share a Queue through a shared_ptr, so the queue outlives the worker for as long as the
 * thread still drains it. post marks the queue busy and raises a process-wide count, which run
 * lowers once the queue is empty again. The destructor only sets let_go; the thread then finishes
 * every queued job and returns on its own.
 */
#include "recording/capture/capture_worker.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "support/fatal.hpp"

namespace recording {

struct CaptureWorker::Queue {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Job> jobs;
    bool busy = false;
    bool let_go = false;
};

namespace {

std::atomic<int> g_busy_workers{0};

}  // namespace

int CaptureWorker::busy_workers() {
    return g_busy_workers.load(std::memory_order_acquire);
}

CaptureWorker::CaptureWorker() : m_queue(std::make_shared<Queue>()) {
    try {
        std::thread([queue = m_queue] { run(*queue); }).detach();
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to spawn the capture worker: ") + error.what());
    }
}

CaptureWorker::~CaptureWorker() {
    std::lock_guard lock(m_queue->mutex);
    m_queue->let_go = true;
    m_queue->posted.notify_all();
}

void CaptureWorker::post(Job job) {
    std::lock_guard lock(m_queue->mutex);
    // Counted once per busy spell: a job posted while others are still queued or running leaves
    // the count as it is.
    if (!m_queue->busy) {
        m_queue->busy = true;
        g_busy_workers.fetch_add(1, std::memory_order_acq_rel);
    }
    m_queue->jobs.push_back(std::move(job));
    m_queue->posted.notify_all();
}

void CaptureWorker::run(Queue& queue) {
    while (true) {
        Job job;
        {
            std::unique_lock lock(queue.mutex);
            queue.posted.wait(lock, [&] { return queue.let_go || !queue.jobs.empty(); });
            // Reached with an empty queue only when let_go is set, so jobs posted before the
            // worker was destroyed still run before the thread ends.
            if (queue.jobs.empty()) return;
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job reports its own failures; nothing may end this thread early.
        }
        // Released here, on this thread: a job's captures may close a stream.
        job = nullptr;
        // If post queued another job meanwhile, busy stays set and the count is not lowered, so
        // each busy spell adds one and removes one.
        std::lock_guard lock(queue.mutex);
        if (queue.jobs.empty()) {
            queue.busy = false;
            g_busy_workers.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
}

}  // namespace recording
