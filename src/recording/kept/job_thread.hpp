#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace recording::kept {

// A thread of its own for work that waits on the disk or the key store (listing journals,
// deleting them, writing a WAV), so the event loop never does. Jobs run one after another in
// the order posted.
class JobThread {
public:
    using Job = std::function<void()>;

    // Starts the thread; a thread that cannot be created ends the process.
    JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
    // Never waits: the thread runs what is queued and then ends by itself. Jobs must own
    // what they use.
    ~JobThread();

    // Thread-safe and never waits.
    void post(Job job);

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Job> jobs;
        bool closing = false;
    };
    static void run(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<Queue> m_queue;
};

}  // namespace recording::kept
