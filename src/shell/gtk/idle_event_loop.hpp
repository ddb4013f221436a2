#pragma once

#include "shell/event_loop.hpp"

namespace shell::gtk {

// Posts tasks to the default GLib main context, the one the application's loop runs.
class IdleEventLoop final : public EventLoop {
public:
    void post(Task task) override;
    std::unique_ptr<RepeatingTimer> repeat(std::chrono::milliseconds interval, Task tick) override;
};

}  // namespace shell::gtk
