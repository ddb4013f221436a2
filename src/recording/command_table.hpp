#pragma once

#include <cstddef>

#include "recording/recording_commands.hpp"
#include "shell/invocation.hpp"
#include "support/result.hpp"

namespace recording {

// Answers the call and gives true for resize_window, recording_status, the recording commands
// and the kept recordings' commands; gives false, answering nothing, for any other name.
bool dispatch_command(shell::Invocation& invocation, RecordingServices& services);
shell::CommandHandler make_command_handler(RecordingServices services);

support::Result<std::nullptr_t> resize_window(shell::Invocation& invocation);

}  // namespace recording
