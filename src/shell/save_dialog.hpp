#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/window.hpp"

namespace shell {

// What the save dialog offers.
struct SaveRequest {
    std::string title;           // e.g. "导出录音"
    std::string suggested_name;  // e.g. "录音-20261215-0930.wav"
    std::string filter_name;     // e.g. "WAV 音频"
    std::string filter_pattern;  // e.g. "*.wav"
};

// The chosen path, or none when the user cancelled.
using SaveAnswer = std::function<void(std::optional<std::filesystem::path>)>;

// The desktop's own dialog for choosing where to save a file. The dialog does not block: the
// answer comes later on the event loop. Replacing an existing file is confirmed in the
// dialog. Event-loop thread only.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    // Opens the dialog over `window`. `on_answer` runs once, on the event loop.
    virtual void ask(Window& window, const SaveRequest& request, SaveAnswer on_answer) = 0;
};

// The desktop's file chooser (a portal's, where the desktop has one).
std::unique_ptr<SaveDialog> make_desktop_save_dialog();

}  // namespace shell
