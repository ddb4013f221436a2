#pragma once

#include <string>

#include "support/result.hpp"

namespace shell {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

enum class Toggle { Off, On };

// The window operations the program's handlers use. Implemented by the web-view backend;
// every call must be made on the event-loop thread.
class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    virtual support::Status set_inner_size(LogicalSize size) = 0;
    virtual support::Status set_always_on_top(Toggle toggle) = 0;
    virtual support::Status set_shadow(Toggle toggle) = 0;
    virtual support::Status show() = 0;
    virtual support::Status set_focus() = 0;
    // Starts an operating-system move of the window from the current pointer position.
    virtual support::Status start_dragging() = 0;
    // Dispatches `new CustomEvent(event_name)`, without detail, on the page's window object.
    virtual support::Status dispatch_page_event(const std::string& event_name) = 0;
};

}  // namespace shell
