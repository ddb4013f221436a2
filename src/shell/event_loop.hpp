#pragma once

#include <functional>

namespace shell {

// Work handed to the event-loop thread.
using Task = std::function<void()>;

// The shell's event loop as the program's other threads see it.
class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Thread-safe and never waits: `task` runs later on the event-loop thread, after the
    // handler that is running now has returned, in the order of posting. Tasks posted after
    // the loop has ended never run.
    virtual void post(Task task) = 0;
};

}  // namespace shell
