#pragma once

#include "recording/recording_commands.hpp"

namespace app {

// The real capture layer and upload session behind the recording commands.
recording::RecordingServices recording_services();

}  // namespace app
