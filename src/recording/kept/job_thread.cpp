/*
 * Runs posted jobs one at a time on a detached thread that shares the queue with this object
 * through a shared pointer. post appends under the mutex and wakes the thread. The destructor only
 * sets closing, so the thread runs the jobs already queued and then returns.
 */
#include "recording/kept/job_thread.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "support/fatal.hpp"

namespace recording::kept {

JobThread::JobThread() : m_queue(std::make_shared<Queue>()) {
    try {
        // The lambda holds its own copy of the shared queue, so the detached thread keeps it alive
        // after the JobThread is gone.
        std::thread([queue = m_queue] { run(queue); }).detach();
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to spawn a worker thread: ") + error.what());
    }
}

JobThread::~JobThread() {
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->closing = true;
    }
    m_queue->changed.notify_one();
}

void JobThread::post(Job job) {
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->jobs.push_back(std::move(job));
    }
    m_queue->changed.notify_one();
}

void JobThread::run(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queue->mutex);
            queue->changed.wait(lock, [&queue] { return !queue->jobs.empty() || queue->closing; });
            // Returns only once closing is set and the queue is empty.
            if (queue->jobs.empty()) return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        // A job's failure is its own; the next one still runs.
        try {
            job();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace recording::kept
