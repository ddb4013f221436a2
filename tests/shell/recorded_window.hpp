#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace shell {

// The window `main` for tests: it keeps every operation asked of it in order, the sizes and
// the events dispatched on its page, and refuses every operation with `failure` when one is
// set.
class RecordedWindow final : public Window {
public:
    const std::string& label() const override { return m_label; }
    support::Status set_inner_size(LogicalSize size) override {
        sizes.push_back(size);
        return record("size");
    }
    support::Status set_always_on_top(Toggle toggle) override {
        return record(toggle == Toggle::On ? "top:on" : "top:off");
    }
    support::Status set_shadow(Toggle toggle) override {
        return record(toggle == Toggle::On ? "shadow:on" : "shadow:off");
    }
    support::Status show() override { return record("show"); }
    support::Status set_focus() override { return record("focus"); }
    support::Status start_dragging() override { return record("drag"); }
    support::Status dispatch_page_event(const std::string& event_name) override {
        page_events.push_back(event_name);
        return record("event");
    }

    std::vector<std::string> calls;
    std::vector<LogicalSize> sizes;
    std::vector<std::string> page_events;
    std::optional<std::string> failure;

private:
    support::Status record(const char* call) {
        calls.emplace_back(call);
        if (failure) return support::make_error(*failure);
        return {};
    }

    std::string m_label = "main";
};

}  // namespace shell
