#pragma once

#include <functional>
#include <memory>

namespace recording {

// A thread of its own for the capture layer's calls that may wait on the sound system
// (finding, opening, starting and closing a device), so that the event loop never does.
// Jobs run one after another in the order posted.
class CaptureWorker {
public:
    using Job = std::function<void()>;

    // Starts the thread; a thread that cannot be created ends the process.
    CaptureWorker();
    CaptureWorker(const CaptureWorker&) = delete;
    CaptureWorker& operator=(const CaptureWorker&) = delete;
    // Never waits: the thread runs what is queued and then ends by itself, however long a
    // job that hangs in the sound system takes. Jobs must own what they use.
    ~CaptureWorker();

    // Thread-safe and never waits.
    void post(Job job);

    // How many workers of the process have a job queued or running, stuck ones included.
    // Lets a test wait until every worker is done or stuck where it expects.
    static int busy_workers();

private:
    struct Queue;
    static void run(Queue& queue);

    std::shared_ptr<Queue> m_queue;
};

}  // namespace recording
