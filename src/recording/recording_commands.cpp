#include "recording/recording_commands.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "recording/command_answer.hpp"
#include "recording/journal/recordings_folder.hpp"
#include "recording/kept_commands.hpp"
#include "recording/microphone_watch.hpp"
#include "recording/sealed_journal.hpp"
#include "recording/upload/live_feed.hpp"
#include "shell/arguments.hpp"

namespace recording {
namespace {

// The journal thread's hand-off to the live upload: each chunk once it is journaled, then the
// end. Every push wakes the session.
class LiveFeedOutlet final : public LiveOutlet {
public:
    explicit LiveFeedOutlet(upload::LiveFeed feed) : m_feed(std::move(feed)) {}

    void push(AudioChunk chunk) override { m_feed.push(std::move(chunk)); }
    void end(std::uint64_t duration_seconds) override { m_feed.end(duration_seconds); }

private:
    upload::LiveFeed m_feed;
};

bool has_key(const shell::Invocation& invocation, const char* key) {
    const auto* arguments = std::get_if<nlohmann::json>(&invocation.payload);
    return arguments && arguments->is_object() && arguments->contains(key);
}

struct StartRequest {
    kept::Account account;
    std::optional<std::string> ws_url;
};

// {apiBase, employeeId} with an optional wsUrl; a caller that gives only wsUrl records for
// no account: its journal is kept, but no later upload takes it.
support::Result<StartRequest> read_start_request(const shell::Invocation& invocation) {
    StartRequest request;
    if (!has_key(invocation, "wsUrl") || has_key(invocation, "apiBase")) {
        auto account = read_account(invocation);
        if (!account) return account.error();
        request.account = std::move(account.value());
    }
    if (has_key(invocation, "wsUrl")) {
        auto ws_url = shell::read_string(invocation, "wsUrl");
        if (!ws_url) return ws_url.error();
        request.ws_url = std::move(ws_url.value());
    }
    return request;
}

// A UUID (version 4) for the later uploads' session creation.
std::string make_client_request_id() {
    auto hex = journal::make_journal_id();
    if (!hex) return {};
    std::string digits = hex.value();
    digits[12] = '4';
    digits[16] = "89ab"[digits[16] % 4];
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RecordingHandle* held_recording(RecordingState& state, std::uint64_t number) {
    if (state.current_recording && state.current_recording->number == number)
        return &*state.current_recording;
    if (state.stopping_recording && state.stopping_recording->handle.number == number)
        return &state.stopping_recording->handle;
    return nullptr;
}

bool confirmed(const SessionResult& result) {
    return result && result.value().recording_saved && result.value().recording_id.has_value();
}

std::string failure_text(const SessionResult& result) {
    if (!result) return result.error_text();
    return result.value().error.value_or("服务未确认保存");
}

// How the live upload ended, as the kept journal's End record says.
std::string live_upload_text(const RecordingHandle& handle) {
    if (handle.live.result) return failure_text(*handle.live.result);
    if (handle.live.failure) return *handle.live.failure;
    return "未连接上传";
}

// The stop's answer, once the journal has been left.
SessionResult stop_answer(const StoppingRecording& stopping, JournalLeft left) {
    const RecordingHandle& handle = stopping.handle;
    const bool kept_locally = left == JournalLeft::Kept;
    if (handle.live.result) {
        const SessionResult& result = *handle.live.result;
        if (result) {
            RecordingOutcome outcome = result.value();
            outcome.kept_locally = kept_locally && !confirmed(result);
            return outcome;
        }
        // A session that failed outright: what the page shows when the recording is kept is
        // the outcome, not the failure.
        if (!kept_locally) return result;
        return RecordingOutcome{false, std::nullopt, result.error_text(), true};
    }
    std::optional<std::string> error = handle.live.failure;
    if (handle.ended_by_itself) error = recording_timed_out_text;
    if (!kept_locally && !error) error = handle.journal_failure.value_or("录音未能保存");
    return RecordingOutcome{false, std::nullopt, std::move(error), kept_locally};
}

// Ends capture of a recording that reached its time limit; the page stops it then.
void end_by_itself(RecordingHandle& handle, shell::Window& window) {
    handle.ended_by_itself = true;
    handle.limit_timer.reset();
    std::unique_ptr<WatchedMicrophone> stream = std::move(handle.microphone);
    stream.reset();
    // A failure here leaves the page to learn of the ending at its next stop, as it would have.
    (void)window.dispatch_page_event(recording_ended_event);
}

// The recording's own time limit, for when no live upload keeps it (never attached, or
// given up); a running session ends by itself at the same limit.
void check_time_limit(RecordingState& state, shell::Window& window, RecordingServices& services,
                      std::uint64_t number) {
    auto lock = take_lock(state);
    if (!state.current_recording || state.current_recording->number != number) return;
    RecordingHandle& handle = *state.current_recording;
    if (handle.ended_by_itself || handle.live.running()) return;
    const auto limit = std::chrono::nanoseconds(recording_time_limit).count();
    if (services.clock() - handle.started_at < limit) return;
    end_by_itself(handle, window);
}

void on_journal_state(RecordingState& state, shell::Window& window, std::uint64_t number,
                      std::optional<std::string> failure) {
    {
        auto lock = take_lock(state);
        RecordingHandle* handle = held_recording(state, number);
        if (!handle) return;
        handle->journal_failure = failure;
    }
    (void)window.dispatch_page_event(failure ? journal_failed_event : journal_restored_event);
}

// The live upload's address, or why there is none. The recording goes on either way.
support::Status attach(RecordingState& state, RecordingHandle& handle, PendingAttach attach_request,
                       shell::EventLoop& event_loop, shell::Window& window,
                       RecordingServices& services) {
    if (!handle.live.waiting) return support::make_error("上传已开始");
    if (attach_request.failure) {
        // Nobody will read the live feed: the journal alone keeps the audio.
        handle.live.waiting.reset();
        handle.live.failure = std::move(attach_request.failure);
        (void)window.dispatch_page_event(upload_lost_event);
        return {};
    }
    upload::UploadParams params = std::move(*handle.live.waiting);
    handle.live.waiting.reset();
    params.ws_url = std::move(attach_request.ws_url.value());
    const std::uint64_t number = handle.number;
    auto on_end = [&event_loop, &state, &window, number] {
        event_loop.post([&state, &window, number] { on_session_ended(state, window, number); });
    };
    handle.live.join_handle =
        JoinHandle::spawn(services.session_body, std::move(params), std::move(on_end));
    return {};
}

// Runs on the event loop once the starting recording's first stream runs or has failed.
void finish_start(RecordingState& state, shell::EventLoop& event_loop, shell::Window& window,
                  RecordingServices& services, support::Status opened) {
    std::optional<StartingRecording> starting;
    {
        auto lock = take_lock(state);
        if (!state.starting_recording) return;
        starting.emplace(std::move(*state.starting_recording));
        state.starting_recording.reset();
    }
    if (!opened) {
        // Closed without waiting; the stream that failed to start is already closed.
        starting->microphone.reset();
        return starting->responder.reject(opened.error_text());
    }

    auto lock = take_lock(state);
    const std::uint64_t number = ++state.recordings_started;
    RecordingHandle handle;
    handle.number = number;
    handle.started_at = services.clock();
    handle.microphone_silent = starting->microphone->silence();
    handle.microphone = std::move(starting->microphone);

    journal::StartInfo start;
    auto journal_id = journal::make_journal_id();
    if (journal_id) start.id = journal_id.value();
    start.api_base = starting->account.api_base;
    start.employee_id = starting->account.employee_id;
    start.started_at_ms = wall_clock_ms();
    start.client_request_id = make_client_request_id();
    handle.journal_id = start.id;

    // The live upload reads the journal's audio from its first chunk, whenever it starts.
    upload::LiveFeed live_feed;
    upload::UploadParams live_params;
    live_params.feed = live_feed.take_reader();
    live_params.cancel = handle.live.cancel.get_token();

    JournalRecorderParams journal_params;
    journal_params.audio_receiver = std::move(starting->audio_receiver);
    // Without a key store or an id nothing is journaled; the live upload still gets the audio.
    if (journal_id && !services.kept.folder.empty()) journal_params.key = services.kept.key;
    journal_params.open_journal = sealed_journal_opener(services.kept.folder, start);
    journal_params.live = std::make_shared<LiveFeedOutlet>(live_feed);
    journal_params.on_journal_state = [&event_loop, &state, &window,
                                       number](std::optional<std::string> failure) {
        event_loop.post([&state, &window, number, failure = std::move(failure)] {
            on_journal_state(state, window, number, failure);
        });
    };
    journal_params.on_finished = [&event_loop, &state, number](JournalLeft left) {
        event_loop.post([&state, number, left] { on_journal_finished(state, number, left); });
    };
    handle.journal = std::make_unique<JournalRecorder>(std::move(journal_params));

    auto on_network_change = [&event_loop, &state, &window, number](NetworkState network) {
        event_loop.post([&state, &window, number, network] {
            on_network_changed(state, window, number, network);
        });
    };
    live_params.on_network_change = std::move(on_network_change);
    handle.live.waiting.emplace(std::move(live_params));
    handle.limit_timer =
        event_loop.repeat(std::chrono::seconds(1), [&state, &window, &services, number] {
            check_time_limit(state, window, services, number);
        });
    state.current_recording.emplace(std::move(handle));
    std::optional<PendingAttach> pending = std::move(starting->attach);
    if (pending) {
        (void)attach(state, *state.current_recording, std::move(*pending), event_loop, window,
                     services);
    }
    lock.unlock();
    if (state.kept) state.kept->recording_started(start.id);
    starting->responder.resolve_json("null");
}

}  // namespace

KeptRecordings& kept_recordings(RecordingState& state, shell::Invocation& invocation,
                                RecordingServices& services) {
    if (!state.kept) {
        state.kept = std::make_unique<KeptRecordings>(services.kept, invocation.event_loop,
                                                      invocation.window, services.clock);
    }
    return *state.kept;
}

void start_recording(shell::Invocation& invocation, RecordingServices& services) {
    auto request = read_start_request(invocation);
    if (!request) return invocation.responder.reject(request.error_text());
    auto found_state = get_recording_state(invocation, "state");
    if (!found_state) return invocation.responder.reject(found_state.error_text());
    RecordingState& state = *found_state.value();

    {
        auto lock = take_lock(state);
        if (state.current_recording || state.stopping_recording || state.starting_recording)
            return invocation.responder.reject("已有录音在进行");
        state.last_outcome.reset();
    }
    (void)kept_recordings(state, invocation, services);

    auto [audio_sender, audio_receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);

    // The stream is started before the journal thread exists, so a refused start leaves
    // nothing behind. It opens on the microphone's worker; the answer follows on the event
    // loop.
    shell::EventLoop& event_loop = invocation.event_loop;
    shell::Window& window = invocation.window;
    auto on_opened = [&state, &event_loop, &window, &services](support::Status opened) {
        finish_start(state, event_loop, window, services, std::move(opened));
    };
    std::unique_ptr<WatchedMicrophone> microphone = WatchedMicrophone::open(
        MicrophoneServices{services.capture, event_loop, window, services.clock},
        std::move(audio_sender), std::move(on_opened));
    std::optional<PendingAttach> attach_request;
    if (request.value().ws_url) attach_request = PendingAttach{request.value().ws_url, {}};
    auto lock = take_lock(state);
    state.starting_recording.emplace(StartingRecording{
        std::move(microphone), std::move(audio_receiver), std::move(request.value().account),
        std::move(attach_request), std::move(invocation.responder)});
}

void attach_upload(shell::Invocation& invocation, RecordingServices& services) {
    PendingAttach attach_request;
    if (has_key(invocation, "wsUrl") || !has_key(invocation, "failure")) {
        auto ws_url = shell::read_string(invocation, "wsUrl");
        if (!ws_url) return invocation.responder.reject(ws_url.error_text());
        attach_request.ws_url = std::move(ws_url.value());
    } else {
        auto failure = shell::read_string(invocation, "failure");
        if (!failure) return invocation.responder.reject(failure.error_text());
        attach_request.failure = std::move(failure.value());
    }
    auto found_state = get_recording_state(invocation, "state");
    if (!found_state) return invocation.responder.reject(found_state.error_text());
    RecordingState& state = *found_state.value();

    auto lock = take_lock(state);
    if (state.starting_recording) {
        // Handed over once the microphone runs.
        state.starting_recording->attach = std::move(attach_request);
        lock.unlock();
        return invocation.responder.resolve_json("null");
    }
    if (!state.current_recording) {
        lock.unlock();
        return invocation.responder.reject("没有进行中的录音");
    }
    support::Status attached = attach(state, *state.current_recording, std::move(attach_request),
                                      invocation.event_loop, invocation.window, services);
    lock.unlock();
    if (!attached) return invocation.responder.reject(attached.error_text());
    invocation.responder.resolve_json("null");
}

void stop_recording(shell::Invocation& invocation, RecordingServices&) {
    auto duration_seconds = shell::read_u64(invocation, "durationSeconds");
    if (!duration_seconds) return invocation.responder.reject(duration_seconds.error_text());
    auto found_state = get_recording_state(invocation, "state");
    if (!found_state) return invocation.responder.reject(found_state.error_text());
    RecordingState& state = *found_state.value();

    std::optional<RecordingHandle> handle;
    {
        auto lock = take_lock(state);
        if (state.current_recording) handle.emplace(std::move(*state.current_recording));
        state.current_recording.reset();
    }
    if (!handle) {
        if (join_pending_stop(state, invocation.responder)) return;
        return invocation.responder.reject("没有进行中的录音");
    }

    // The duration is set before capture's channel closes, so the journal thread ends the
    // live feed with it once it has taken the last chunk. The stream itself closes on its
    // worker, without waiting for it here.
    handle->limit_timer.reset();
    handle->journal->set_duration(duration_seconds.value());
    handle->microphone.reset();
    // A live upload that never started will not: its feed goes nowhere.
    handle->live.waiting.reset();

    StoppingRecording stopping(std::move(*handle));
    stopping.duration_seconds = duration_seconds.value();
    stopping.responders.push_back(std::move(invocation.responder));
    // Without a live upload under way the recording is kept at once; otherwise the journal
    // is left once the session's result is known (on_session_ended).
    if (!stopping.handle.live.running()) {
        stopping.handle.journal->finish(
            false, journal::EndInfo{stopping.duration_seconds, live_upload_text(stopping.handle)});
    }
    auto lock = take_lock(state);
    state.stopping_recording.emplace(std::move(stopping));
}

void on_session_ended(RecordingState& state, shell::Window& window, std::uint64_t number) {
    auto lock = take_lock(state);
    if (state.stopping_recording && state.stopping_recording->handle.number == number) {
        StoppingRecording& stopping = *state.stopping_recording;
        if (!stopping.handle.live.running()) return;
        stopping.handle.live.result = stopping.handle.live.join_handle.join();
        const SessionResult& result = *stopping.handle.live.result;
        // Confirmed: the journal goes; otherwise it is kept, and says how the upload ended.
        stopping.handle.journal->finish(
            confirmed(result),
            journal::EndInfo{stopping.duration_seconds, live_upload_text(stopping.handle)});
        return;
    }
    if (!state.current_recording || state.current_recording->number != number) return;
    RecordingHandle& handle = *state.current_recording;
    if (!handle.live.running()) return;
    handle.live.result = handle.live.join_handle.join();
    const SessionResult& result = *handle.live.result;
    if (result && result.value().error == recording_timed_out_text) {
        return end_by_itself(handle, window);
    }
    // The live upload gave up; the recording goes on into its journal.
    handle.live.failure = failure_text(result);
    lock.unlock();
    (void)window.dispatch_page_event(upload_lost_event);
}

void on_network_changed(RecordingState& state, shell::Window& window, std::uint64_t number,
                        NetworkState network) {
    const bool stalled = network == NetworkState::Stalled;
    {
        auto lock = take_lock(state);
        RecordingHandle* handle = held_recording(state, number);
        // A notice of a recording that is no longer held has no page to tell.
        if (!handle) return;
        handle->network_stalled = stalled;
    }
    // A failure here leaves a reloaded page to learn of it from the recording's status.
    (void)window.dispatch_page_event(stalled ? network_stalled_event : network_restored_event);
}

void on_journal_finished(RecordingState& state, std::uint64_t number, JournalLeft left) {
    std::optional<StoppingRecording> stopped;
    {
        auto lock = take_lock(state);
        if (!state.stopping_recording || state.stopping_recording->handle.number != number) return;
        stopped.emplace(std::move(*state.stopping_recording));
        state.stopping_recording.reset();
    }
    SessionResult result = stop_answer(*stopped, left);
    {
        auto lock = take_lock(state);
        state.last_outcome = result;
    }
    if (state.kept) state.kept->recording_ended();
    for (shell::Responder& responder : stopped->responders) answer(responder, result);
}

bool join_pending_stop(RecordingState& state, shell::Responder& responder) {
    auto lock = take_lock(state);
    if (!state.stopping_recording) return false;
    state.stopping_recording->responders.push_back(std::move(responder));
    return true;
}

}  // namespace recording
