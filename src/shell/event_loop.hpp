#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace shell {

// Work handed to the event-loop thread.
using Task = std::function<void()>;

// A repeating tick on the event loop. Destroying it stops the ticks; it must be destroyed on
// the event-loop thread.
class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
};

// The shell's event loop as the program's other threads see it.
class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Event-loop thread only: runs `tick` on the event-loop thread every `interval` until the
    // returned timer is destroyed.
    virtual std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval,
                                                   Task tick) = 0;

    // Thread-safe and never waits: `task` runs later on the event-loop thread, after the
    // handler that is running now has returned, in the order of posting. Tasks posted after
    // the loop has ended never run.
    virtual void post(Task task) = 0;
};

}  // namespace shell
