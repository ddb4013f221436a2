#include "app/recording_services.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "recording/capture/rtaudio_capture.hpp"
#include "recording/kept/later_upload.hpp"
#include "recording/upload/upload_session.hpp"
#include "shell/desktop_key_store.hpp"
#include "shell/proxy_lookup.hpp"
#include "shell/save_dialog.hpp"
#include "support/fatal.hpp"

namespace app {
namespace {

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// Filled once the key store has answered; shared by every recording and the kept ones.
const std::shared_ptr<recording::kept::KeySlot>& journal_key_slot() {
    static const auto slot = std::make_shared<recording::kept::KeySlot>();
    return slot;
}

}  // namespace

std::filesystem::path app_data_folder() {
    std::filesystem::path base;
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home) {
        base = data_home;
    }
    if (!base.is_absolute()) base = home_folder() / ".local" / "share";
    return base / "com.tessam.recorder";
}

recording::RecordingServices recording_services() {
    // Lives as long as the process: the commands use it until the very end.
    static recording::RtAudioCaptureLayer capture_layer;
    // The session takes the road the web view takes: the desktop's proxy settings. Never
    // destroyed: a recording thread that was let go may still connect while the process ends.
    static const shell::ProxyLookup* const proxy_lookup =
        shell::make_desktop_proxy_lookup().release();
    const recording::upload::ProxyFinder proxies = [](std::string_view url) {
        return proxy_lookup->proxies_for(url);
    };
    // Both uploads, the live one and the later ones, are the same session with the production
    // settings; no failure may end their threads without a result.
    const auto settings = [proxies] {
        auto production = recording::upload::default_session_settings();
        production.proxies = proxies;
        return production;
    };
    recording::SessionBody session_body = [settings](recording::upload::UploadParams params) {
        try {
            return recording::upload::run_upload_session(std::move(params), settings());
        } catch (...) {
            return recording::SessionResult(support::make_error("录音线程异常"));
        }
    };
    recording::KeptServices kept{
        app_data_folder() / "recordings", journal_key_slot(),
        [settings](recording::LaterUpload later) {
            try {
                return recording::kept::run_later_upload(std::move(later), settings());
            } catch (...) {
                return recording::SessionResult(support::make_error("上传线程异常"));
            }
        },
        std::shared_ptr<shell::SaveDialog>(shell::make_desktop_save_dialog())};
    return recording::RecordingServices{capture_layer, session_body, &recording::steady_clock_now,
                                        std::move(kept)};
}

void look_up_journal_key() {
    static std::once_flag looked_up;
    std::call_once(looked_up, [] {
        try {
            std::thread([slot = journal_key_slot()] {
                // The desktop's store gives up on a keyring that has not answered in 5 s and
                // keeps the key in a file instead.
                auto store = shell::make_desktop_key_store(app_data_folder());
                slot->provide(store->load_or_create_keys());
            }).detach();
        } catch (const std::system_error& error) {
            support::fatal(std::string("failed to spawn the key lookup: ") + error.what());
        }
    });
}

}  // namespace app
