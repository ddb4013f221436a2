/*
 * Links the upload queue to the recordings folder, the key slot, the page and the upload threads,
 * all run from the event loop. A repeating tick starts the first listing once the keys are known
 * and sends the page an event when something changed. Listings, deletions and WAV exports run as
 * jobs on the worker; each upload runs on its own detached thread. Both send their results back
 * through post_home. Home is a shared, mutex-guarded pointer to this object that the destructor
 * clears, so results that arrive later are dropped.
 */
#include "recording/kept_recordings.hpp"

#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/recordings_folder.hpp"
#include "recording/journal/wav_export.hpp"
#include "support/fatal.hpp"

namespace recording {
namespace {

constexpr const char* invalid_id_text = "录音编号无效";

const char* state_name(kept::KeptState state) {
    switch (state) {
        case kept::KeptState::Uploading:
            return "uploading";
        case kept::KeptState::Failed:
            return "failed";
        case kept::KeptState::Waiting:
            break;
    }
    return "waiting";
}

// "录音-20261215-0930.wav", from the recording's local start time.
std::string suggested_file_name(std::int64_t started_at_ms) {
    // Integer division truncates, so a start at 1999 ms counts as second 1. The stamp keeps
    // minutes and drops seconds.
    const std::time_t seconds = static_cast<std::time_t>(started_at_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
    return std::string("录音-") + stamp + ".wav";
}

kept::KeptRecording from_summary(const std::string& id, const journal::JournalSummary& summary) {
    return kept::KeptRecording{id, kept::Account{summary.start.api_base, summary.start.employee_id},
                               summary.start.started_at_ms, summary.duration_seconds(),
                               summary.start.client_request_id};
}

// The worker's listing: the journals in the folder but those being written, each summarized
// once (a journal is never written again once kept, so a known summary stays true).
std::vector<kept::KeptRecording> list_kept(
    const std::filesystem::path& folder, const journal::JournalKeys& keys,
    const std::set<std::string>& active, const std::map<std::string, kept::KeptRecording>& known) {
    std::vector<kept::KeptRecording> recordings;
    journal::RecordingsFolder recordings_folder(folder);
    auto listed = recordings_folder.list(keys);
    // A folder that cannot be listed yields an empty list, which take_listing then makes the
    // queue's whole content.
    if (!listed) return recordings;
    for (const journal::ListedJournal& entry : listed.value()) {
        // The journal of the running recording is skipped, so a half-written one is never offered.
        if (active.contains(entry.id)) continue;
        if (auto found = known.find(entry.id); found != known.end()) {
            recordings.push_back(found->second);
            continue;
        }
        auto path = recordings_folder.path_for(entry.id);
        if (!path) continue;
        // Read up to a torn tail: a journal its app left in a crash is kept as far as it goes.
        auto summary = journal::summarize(path.value(), keys);
        // A journal that cannot be summarized is left out rather than failing the whole listing.
        if (!summary) continue;
        recordings.push_back(from_summary(entry.id, summary.value()));
    }
    return recordings;
}

}  // namespace

struct KeptRecordings::Home {
    std::mutex mutex;
    KeptRecordings* kept = nullptr;
    shell::EventLoop* event_loop = nullptr;
};

void KeptRecordings::post_home(const std::shared_ptr<Home>& home, Task task) {
    std::lock_guard lock(home->mutex);
    if (!home->kept) return;
    // Under the lock: once the kept recordings are gone, nothing posts to their loop.
    home->event_loop->post([home, task = std::move(task)] {
        KeptRecordings* kept = nullptr;
        {
            // Checked again on the loop, because the object may be destroyed between posting and
            // running; the task is then dropped.
            std::lock_guard inner(home->mutex);
            kept = home->kept;
        }
        if (kept) task(*kept);
    });
}

KeptRecordings::KeptRecordings(KeptServices services, shell::EventLoop& event_loop,
                               shell::Window& window, MonotonicClock clock)
    : m_services(std::move(services)),
      m_event_loop(event_loop),
      m_window(window),
      m_clock(clock),
      m_home(std::make_shared<Home>()),
      m_queue(clock),
      m_worker(std::make_unique<kept::JobThread>()) {
    // Home is filled before the first tick, so results from the listing it may start can find this
    // object.
    m_home->kept = this;
    m_home->event_loop = &m_event_loop;
    m_timer = m_event_loop.repeat(kept_tick_interval, [this] { tick(); });
    tick();
}

KeptRecordings::~KeptRecordings() {
    {
        // Cleared first, under the lock, so tasks already posted and threads still running find
        // null and do nothing.
        std::lock_guard lock(m_home->mutex);
        m_home->kept = nullptr;
    }
    m_timer.reset();
    // Only asks the running upload to stop. Its thread is detached, and post_home drops its
    // result.
    if (m_upload_cancel) m_upload_cancel->request_stop();
}

void KeptRecordings::tick() {
    const kept::KeySlot::Status key_status =
        m_services.key ? m_services.key->look().status : kept::KeySlot::Status::Absent;
    // Only the first listing starts here; later ones come from take_listing and recording_ended.
    if (!m_listed_once && !m_listing && key_status == kept::KeySlot::Status::Known) relist();

    // While any recording is kept, the queue is looked at again every 30 s: a due one is
    // offered to the page anew, and one whose wait has passed becomes due.
    const MonotonicNanoseconds now = m_clock();
    const auto interval = std::chrono::nanoseconds(kept::queue_check_interval).count();
    const std::optional<std::string> due = m_queue.due();
    if (due != m_last_due) changed();
    // m_last_check equal to never means no check yet, so the first tick with a kept recording
    // checks at once. After that, checks 10 s and 35 s past the last one: only the second passes
    // the 30 s interval.
    if (!m_queue.empty() && (m_last_check == never || now - m_last_check >= interval)) {
        m_last_check = now;
        if (due) changed();
    }
    m_last_due = due;
    if (!m_changed) return;
    m_changed = false;
    // A page that cannot be told now asks again when it next lists them.
    (void)m_window.dispatch_page_event(kept_recordings_changed_event);
}

void KeptRecordings::relist() {
    if (m_listing) {
        // A running listing is not restarted. take_listing starts one more when it finishes, so
        // changes seen meanwhile are not missed.
        m_relist_again = true;
        return;
    }
    const kept::KeySlot::Look look =
        m_services.key ? m_services.key->look() : kept::KeySlot::Look{};
    if (look.status != kept::KeySlot::Status::Known) return;
    m_listing = true;
    // Known recordings are passed along so the worker reuses them instead of summarizing again.
    // view only gives the current account's, so other accounts' journals are summarized anew.
    std::map<std::string, kept::KeptRecording> known;
    for (const kept::KeptView& view : m_queue.view())
        known.emplace(view.recording.id, view.recording);
    // The job captures its own copies of the folder, keys, active set and known map, since it runs
    // on the worker while the loop goes on.
    m_worker->post([folder = m_services.folder, keys = look.keys, active = m_active_journals,
                    known = std::move(known), home = m_home] {
        auto recordings = list_kept(folder, *keys, active, known);
        post_home(home, [recordings = std::move(recordings)](KeptRecordings& kept) mutable {
            kept.take_listing(std::move(recordings));
        });
    });
}

void KeptRecordings::take_listing(std::vector<kept::KeptRecording> recordings) {
    m_listing = false;
    m_listed_once = true;
    m_queue.set_recordings(std::move(recordings));
    changed();
    if (std::exchange(m_relist_again, false)) relist();
}

void KeptRecordings::set_account(std::optional<kept::Account> account) {
    m_queue.set_account(std::move(account));
    changed();
}

std::string KeptRecordings::list_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const kept::KeptView& view : m_queue.view()) {
        nlohmann::json entry{{"id", view.recording.id},
                             {"started_at_ms", view.recording.started_at_ms},
                             {"duration_seconds", view.recording.duration_seconds},
                             {"state", state_name(view.state)},
                             {"progress", view.progress},
                             {"reason", view.reason},
                             {"client_request_id", view.recording.client_request_id},
                             {"due", view.due}};
        // Only a failed entry sends its reason. A reason left from an earlier failure stays on an
        // entry after call_off or begin, so other states send null.
        if (view.state != kept::KeptState::Failed) entry["reason"] = nullptr;
        list.push_back(std::move(entry));
    }
    // Invalid UTF-8 in any string is replaced rather than making dump throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void KeptRecordings::upload(const std::string& id, std::string ws_url, shell::Responder responder) {
    if (!journal::is_valid_journal_id(id)) return responder.reject(invalid_id_text);
    const kept::KeySlot::Look look =
        m_services.key ? m_services.key->look() : kept::KeySlot::Look{};
    if (look.status != kept::KeySlot::Status::Known || !m_queue.contains(id)) {
        return responder.reject("没有这条录音");
    }
    // The one offered as due keeps its waits; any other was asked for by the clinician.
    const auto request = m_queue.due() == id ? kept::UploadRequest::Due : kept::UploadRequest::Now;
    if (auto begun = m_queue.begin(id, request); !begun)
        return responder.reject(begun.error_text());
    auto path = journal::RecordingsFolder(m_services.folder).path_for(id);
    if (!path) return responder.reject(path.error_text());

    // A fresh stop source for each upload. recording_started and the destructor request stop on
    // it, and upload_ended reads it to tell a called-off upload from a failed one.
    m_upload_cancel.emplace();
    LaterUpload later{path.value(), look.keys, std::move(ws_url), m_upload_cancel->get_token(), {}};
    // Called on the upload thread, so it only posts the percentage back to the loop, where the
    // queue is touched.
    later.on_progress = [home = m_home, id](int percent) {
        post_home(home, [id, percent](KeptRecordings& kept) {
            kept.m_queue.progress(id, percent);
            kept.changed();
        });
    };
    try {
        std::thread([body = m_services.later_upload, later = std::move(later), home = m_home,
                     id]() mutable {
            std::optional<SessionResult> result;
            try {
                // An exception from the body becomes an error result, so the loop still hears that
                // this upload ended.
                result.emplace(body(std::move(later)));
            } catch (const std::exception&) {
                result.emplace(support::make_error("上传线程异常"));
            }
            auto ended = std::make_shared<SessionResult>(std::move(*result));
            post_home(home, [id, ended](KeptRecordings& kept) {
                kept.upload_ended(id, std::move(*ended));
            });
        }).detach();
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to spawn the upload thread: ") + error.what());
    }
    changed();
    responder.resolve_json("null");
}

void KeptRecordings::upload_ended(const std::string& id, SessionResult result) {
    // Read before the reset. A stop requested by a recording's start means the attempt does not
    // count as a try.
    const bool called_off = m_upload_cancel && m_upload_cancel->stop_requested();
    m_upload_cancel.reset();
    changed();
    if (called_off) return m_queue.call_off(id);
    const bool confirmed =
        result && result.value().recording_saved && result.value().recording_id.has_value();
    if (!confirmed) {
        const std::string reason =
            result ? result.value().error.value_or("服务未确认保存") : result.error_text();
        return m_queue.end(id, kept::UploadEnding::Failed, reason);
    }
    m_queue.end(id, kept::UploadEnding::Confirmed, {});
    // Deleted only now that the service has confirmed it. Should the deletion fail, the next
    // listing finds it again and the service, asked with the same request id, answers alike.
    m_worker->post(
        [folder = m_services.folder, id] { (void)journal::RecordingsFolder(folder).remove(id); });
}

support::Status KeptRecordings::upload_failed(const std::string& id, const std::string& failure) {
    if (!journal::is_valid_journal_id(id)) return support::make_error(invalid_id_text);
    m_queue.creation_failed(id, failure);
    changed();
    return {};
}

void KeptRecordings::export_wav(const std::string& id, shell::Window& window,
                                shell::Responder responder) {
    if (!journal::is_valid_journal_id(id)) return responder.reject(invalid_id_text);
    const kept::KeySlot::Look look =
        m_services.key ? m_services.key->look() : kept::KeySlot::Look{};
    std::optional<kept::KeptRecording> recording;
    // Looked up through view, so only the current account's recordings can be exported.
    for (const kept::KeptView& view : m_queue.view()) {
        if (view.recording.id == id) recording = view.recording;
    }
    if (!recording || look.status != kept::KeySlot::Status::Known || !m_services.save_dialog) {
        return responder.reject("没有这条录音");
    }
    auto journal_path = journal::RecordingsFolder(m_services.folder).path_for(id);
    if (!journal_path) return responder.reject(journal_path.error_text());

    const shell::SaveRequest request{"导出录音", suggested_file_name(recording->started_at_ms),
                                     "WAV 音频", "*.wav"};
    // Shared because the dialog callback, the worker job and the loop task each hold it, and the
    // last of them answers.
    auto shared_responder = std::make_shared<shell::Responder>(std::move(responder));
    m_services.save_dialog->ask(
        window, request,
        [home = m_home, keys = look.keys, source = journal_path.value(),
         shared_responder](std::optional<std::filesystem::path> chosen) {
            // A cancelled dialog answers null, not an error.
            if (!chosen) return shared_responder->resolve_json("null");
            KeptRecordings* kept = nullptr;
            {
                std::lock_guard lock(home->mutex);
                kept = home->kept;
            }
            // The dialog may answer after this object is gone; home then reads null.
            if (!kept) return shared_responder->reject("应用正在退出");
            kept->m_worker->post([home, keys, source, destination = *chosen, shared_responder] {
                auto written = std::make_shared<support::Status>(
                    journal::export_wav(source, *keys, destination));
                // Posting through home only moves the answer onto the loop, and drops it if the
                // object is gone.
                post_home(home, [written, destination, shared_responder](KeptRecordings&) {
                    if (!*written) {
                        return shared_responder->reject("导出失败：" + written->error_text());
                    }
                    shared_responder->resolve_json(nlohmann::json(destination.string()).dump());
                });
            });
        });
}

void KeptRecordings::remove(const std::string& id, shell::Responder responder) {
    if (!journal::is_valid_journal_id(id)) return responder.reject(invalid_id_text);
    if (!m_queue.contains(id)) return responder.reject("没有这条录音");
    // A journal being uploaded cannot be deleted from under its upload thread.
    if (m_queue.uploading() == id) return responder.reject("正在上传这条录音");
    auto shared_responder = std::make_shared<shell::Responder>(std::move(responder));
    m_worker->post([folder = m_services.folder, id, home = m_home, shared_responder] {
        auto removed =
            std::make_shared<support::Status>(journal::RecordingsFolder(folder).remove(id));
        post_home(home, [id, removed, shared_responder](KeptRecordings& kept) {
            if (!*removed) return shared_responder->reject("删除失败：" + removed->error_text());
            // The entry leaves the queue only once the file is gone; after a failed deletion it
            // stays listed.
            kept.m_queue.remove(id);
            kept.changed();
            shared_responder->resolve_json("null");
        });
    });
}

void KeptRecordings::recording_started(const std::string& journal_id) {
    // Kept until recording_ended, so listings in between skip the journal being written.
    m_active_journals.insert(journal_id);
    m_queue.set_recording_running(true);
    // An upload under way is stopped; upload_ended then calls it off without counting a failure.
    if (m_upload_cancel) m_upload_cancel->request_stop();
}

void KeptRecordings::recording_ended() {
    m_active_journals.clear();
    m_queue.set_recording_running(false);
    // The journal just finished may now be kept, so the folder is listed again.
    relist();
}

}  // namespace recording
