#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace shell {

// The window `main` for tests: it keeps the sizes asked of it and the events dispatched on its
// page, and refuses a resize with `failure` when one is set.
class RecordedWindow final : public Window {
public:
    const std::string& label() const override { return m_label; }
    support::Status set_inner_size(LogicalSize size) override {
        sizes.push_back(size);
        if (failure) return support::make_error(*failure);
        return {};
    }
    support::Status set_always_on_top(Toggle) override { return {}; }
    support::Status set_shadow(Toggle) override { return {}; }
    support::Status show() override { return {}; }
    support::Status set_focus() override { return {}; }
    support::Status start_dragging() override { return {}; }
    support::Status dispatch_page_event(const std::string& event_name) override {
        page_events.push_back(event_name);
        return {};
    }

    std::vector<LogicalSize> sizes;
    std::vector<std::string> page_events;
    std::optional<std::string> failure;

private:
    std::string m_label = "main";
};

}  // namespace shell
