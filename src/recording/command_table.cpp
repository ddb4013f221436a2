#include "recording/command_table.hpp"

#include <string>
#include <utility>

#include "recording/command_answer.hpp"
#include "recording/recording_status.hpp"
#include "shell/arguments.hpp"

namespace recording {

support::Result<std::nullptr_t> resize_window(shell::Invocation& invocation) {
    shell::Window& window = invocation.window;
    auto width = shell::read_f64(invocation, "width");
    if (!width) return width.error();
    auto height = shell::read_f64(invocation, "height");
    if (!height) return height.error();
    if (auto resized = window.set_inner_size(shell::LogicalSize{width.value(), height.value()});
        !resized) {
        return resized.error();
    }
    return nullptr;
}

bool dispatch_command(shell::Invocation& invocation, RecordingServices& services) {
    const std::string& command = invocation.command;
    if (command == "resize_window") {
        answer(invocation.responder, resize_window(invocation));
        return true;
    }
    if (command == "start_recording") {
        answer(invocation.responder, start_recording(invocation, services));
        return true;
    }
    if (command == "stop_recording") {
        stop_recording(invocation);
        return true;
    }
    if (command == "recording_status") {
        answer_recording_status(invocation, services.clock);
        return true;
    }
    return false;
}

shell::CommandHandler make_command_handler(RecordingServices services) {
    return [services = std::move(services)](shell::Invocation& invocation) mutable {
        return dispatch_command(invocation, services);
    };
}

}  // namespace recording
