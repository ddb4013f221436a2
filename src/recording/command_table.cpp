/*
 * Sends a shell invocation to the handler named by its command. The recording commands' table is
 * searched first, then resize_window and recording_status are checked by name. Each handler
 * answers the invocation through its responder itself; dispatch only reports whether the name was
 * known. make_command_handler moves the services into one closure that all later calls share.
 */
#include "recording/command_table.hpp"

#include <string>
#include <utility>

#include "recording/command_answer.hpp"
#include "recording/kept_commands.hpp"
#include "recording/recording_status.hpp"
#include "shell/arguments.hpp"

namespace recording {

// Reads width, then height. The first argument that fails is returned as the error before the
// window is touched. On success the nullptr answers "null".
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

namespace {

using Command = void (*)(shell::Invocation&, RecordingServices&);

struct NamedCommand {
    const char* name;
    Command run;
};

// Each handler here answers the call on its own.
const NamedCommand recording_commands[] = {
    {"start_recording", &start_recording},
    {"attach_upload", &attach_upload},
    {"stop_recording", &stop_recording},
    {"set_upload_account", &set_upload_account},
    {"kept_recordings", &list_kept_recordings},
    {"upload_kept_recording", &upload_kept_recording},
    {"kept_upload_failed", &kept_upload_failed},
    {"export_kept_recording", &export_kept_recording},
    {"delete_kept_recording", &delete_kept_recording},
};

}  // namespace

bool dispatch_command(shell::Invocation& invocation, RecordingServices& services) {
    const std::string& command = invocation.command;
    // The search is linear and the first matching name wins, so a repeated name further down would
    // never run.
    for (const NamedCommand& named : recording_commands) {
        if (command == named.name) {
            named.run(invocation, services);
            return true;
        }
    }
    if (command == "resize_window") {
        answer(invocation.responder, resize_window(invocation));
        return true;
    }
    if (command == "recording_status") {
        answer_recording_status(invocation, services.clock);
        return true;
    }
    return false;
}

shell::CommandHandler make_command_handler(RecordingServices services) {
    // The closure is mutable because dispatch_command takes the services by non-const reference.
    return [services = std::move(services)](shell::Invocation& invocation) mutable {
        return dispatch_command(invocation, services);
    };
}

}  // namespace recording
