#pragma once

#include <filesystem>

#include "recording/recording_commands.hpp"

namespace app {

// The app's own data folder: $XDG_DATA_HOME/com.tessam.recorder, where XDG_DATA_HOME falls
// back to ~/.local/share when it is unset or not absolute.
std::filesystem::path app_data_folder();

// The real capture layer, upload session, recordings folder and key behind the commands.
recording::RecordingServices recording_services();

// Asks the desktop's key store for the journals' key on a thread of its own (the keyring may
// take seconds to answer); the answer reaches the commands through their key slot. Once.
void look_up_journal_key();

}  // namespace app
