#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "recording/capture/capture_activity.hpp"
#include "recording/journal/journal_key.hpp"
#include "recording/kept/job_thread.hpp"
#include "recording/kept/key_slot.hpp"
#include "recording/kept/later_upload.hpp"
#include "recording/kept/upload_queue.hpp"
#include "recording/recording_types.hpp"
#include "shell/event_loop.hpp"
#include "shell/invocation.hpp"
#include "shell/save_dialog.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace recording {

// Dispatched on the page when the kept recordings or an upload's progress changed; at most
// once a second.
inline constexpr const char* kept_recordings_changed_event =
    "tessam-recorder:kept-recordings-changed";
// How often the kept recordings look at the time: the throttle of their page event, and the
// app's only wake-up of its own at idle beside the page's probe.
inline constexpr std::chrono::milliseconds kept_tick_interval{1000};

using kept::LaterUpload;
using kept::LaterUploadBody;

// What the kept recordings reach outside themselves; tests substitute them.
struct KeptServices {
    std::filesystem::path folder;        // the recordings folder
    std::shared_ptr<kept::KeySlot> key;  // filled at start-up, off the event loop
    LaterUploadBody later_upload;        // the upload session over a kept journal
    std::shared_ptr<shell::SaveDialog> save_dialog;
};

// The recordings kept on this machine until the service confirms them: their list, the later
// uploads (scheduled by an UploadQueue) and the clinician's actions on them. Everything that
// waits on the disk runs on a worker; answers and events come back on the event loop.
// Event-loop thread only.
class KeptRecordings {
public:
    KeptRecordings(KeptServices services, shell::EventLoop& event_loop, shell::Window& window,
                   MonotonicClock clock);
    KeptRecordings(const KeptRecordings&) = delete;
    KeptRecordings& operator=(const KeptRecordings&) = delete;
    // Calls off an upload under way; never waits for it.
    ~KeptRecordings();

    const KeptServices& services() const { return m_services; }

    void set_account(std::optional<kept::Account> account);
    // The current account's kept recordings, as the page lists them.
    std::string list_json() const;
    void upload(const std::string& id, std::string ws_url, shell::Responder responder);
    support::Status upload_failed(const std::string& id, const std::string& failure);
    void export_wav(const std::string& id, shell::Window& window, shell::Responder responder);
    void remove(const std::string& id, shell::Responder responder);

    // A recording starts: no later upload meanwhile, and one under way is called off. Its
    // journal is not one of the kept ones while it is written.
    void recording_started(const std::string& journal_id);
    // The recording is over and its journal left as it is: kept ones are listed again.
    void recording_ended();

    // What the worker and the upload threads reach the kept recordings through: the event
    // loop, for as long as the kept recordings live. Posts after that are dropped.
    struct Home;

private:
    using Task = std::function<void(KeptRecordings&)>;
    static void post_home(const std::shared_ptr<Home>& home, Task task);

    void tick();
    void relist();
    void take_listing(std::vector<kept::KeptRecording> recordings);
    void upload_ended(const std::string& id, SessionResult result);
    void changed() { m_changed = true; }

    KeptServices m_services;
    shell::EventLoop& m_event_loop;
    shell::Window& m_window;
    MonotonicClock m_clock;
    std::shared_ptr<Home> m_home;
    kept::UploadQueue m_queue;
    std::unique_ptr<kept::JobThread> m_worker;
    std::unique_ptr<shell::RepeatingTimer> m_timer;
    std::set<std::string> m_active_journals;
    bool m_listed_once = false;
    bool m_listing = false;
    bool m_relist_again = false;
    bool m_changed = false;
    std::optional<std::string> m_last_due;
    MonotonicNanoseconds m_last_check = never;
    std::optional<std::stop_source> m_upload_cancel;
};

}  // namespace recording
