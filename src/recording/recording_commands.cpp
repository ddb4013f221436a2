#include "recording/recording_commands.hpp"

#include <system_error>
#include <utility>

#include "recording/capture/capture_pipeline.hpp"
#include "recording/microphone_watch.hpp"
#include "recording/recording_status.hpp"
#include "shell/arguments.hpp"
#include "support/fatal.hpp"

namespace recording {

// A lock that cannot be taken is a broken invariant, not a failure to report.
std::unique_lock<std::mutex> take_lock(RecordingState& state) {
    try {
        return std::unique_lock<std::mutex>(state.lock);
    } catch (const std::system_error& error) {
        support::fatal(std::string("recording state lock failed: ") + error.what());
    }
}

namespace {

std::string answer_json(std::nullptr_t) {
    return "null";
}

std::string answer_json(const RecordingOutcome& outcome) {
    return to_json(outcome);
}

// Resolves the call with the command's value as JSON, or rejects it with the error text.
template <typename T>
void answer(shell::Responder& responder, const support::Result<T>& result) {
    if (result) {
        responder.resolve_json(answer_json(result.value()));
    } else {
        responder.reject(result.error_text());
    }
}

// Collects the ended session's result and answers every call that waited for it.
void finish_stop(StoppingRecording& stopping) {
    SessionResult result = stopping.handle.join_handle.join();
    stopping.handle.stop_sender.release();
    for (shell::Responder& responder : stopping.responders) answer(responder, result);
}

}  // namespace

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        let_go();
        m_thread = std::move(other.m_thread);
        m_slot = std::move(other.m_slot);
    }
    return *this;
}

JoinHandle::~JoinHandle() {
    let_go();
}

void JoinHandle::let_go() {
    if (m_slot) {
        // Under the slot's lock: once this returns, the thread no longer runs the notice.
        std::lock_guard lock(m_slot->mutex);
        m_slot->on_end = nullptr;
    }
    if (m_thread.joinable()) m_thread.detach();
}

JoinHandle JoinHandle::spawn(const SessionBody& body, SessionParams params,
                             SessionEndNotice on_end) {
    JoinHandle handle;
    handle.m_slot = std::make_shared<Slot>();
    handle.m_slot->on_end = std::move(on_end);
    try {
        handle.m_thread = std::thread(
            [body, slot = handle.m_slot](SessionParams thread_params) {
                std::optional<SessionResult> result;
                try {
                    result.emplace(body(std::move(thread_params)));
                } catch (...) {
                    // The empty result answers "录音线程异常" at the join.
                }
                std::lock_guard lock(slot->mutex);
                slot->result = std::move(result);
                slot->finished = true;
                if (slot->on_end) slot->on_end();
            },
            std::move(params));
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to spawn the recording thread: ") + error.what());
    }
    return handle;
}

bool JoinHandle::finished() const {
    if (!m_slot) return false;
    std::lock_guard lock(m_slot->mutex);
    return m_slot->finished;
}

SessionResult JoinHandle::join() {
    if (!m_thread.joinable()) return support::make_error("录音线程异常");
    try {
        m_thread.join();
    } catch (const std::system_error& error) {
        support::fatal(std::string("failed to join the recording thread: ") + error.what());
    }
    std::shared_ptr<Slot> slot = std::move(m_slot);
    if (!slot || !slot->result) return support::make_error("录音线程异常");
    return std::move(*slot->result);
}

RecordingHandle::RecordingHandle(std::unique_ptr<InputStream> stream, Sender<StopRequest> sender,
                                 JoinHandle handle, std::stop_source cancel_source,
                                 std::uint64_t recording_number)
    : input_stream(std::move(stream)),
      stop_sender(std::move(sender)),
      join_handle(std::move(handle)),
      cancel(std::move(cancel_source)),
      number(recording_number) {}

RecordingHandle::~RecordingHandle() {
    input_stream.reset();
    stop_sender.release();
    // Nobody will collect this session's result: let it end now instead of streaming on. The
    // thread is let go first, so no end notice comes for a recording that is gone.
    if (join_handle.joinable()) {
        join_handle = JoinHandle();
        cancel.request_stop();
    }
}

support::Result<RecordingState*> get_recording_state(const shell::Invocation& invocation,
                                                     std::string_view parameter) {
    if (auto* state = invocation.state.try_get<RecordingState>()) return state;
    return support::make_error(shell::state_not_managed_text(parameter, invocation.command));
}

std::string format_open_mic_error(const support::Error& error) {
    return "打开麦克风失败: " + error.message;
}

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

support::Result<std::nullptr_t> start_recording(shell::Invocation& invocation,
                                                RecordingServices& services) {
    auto ws_url = shell::read_string(invocation, "wsUrl");
    if (!ws_url) return ws_url.error();
    auto found_state = get_recording_state(invocation, "state");
    if (!found_state) return found_state.error();
    RecordingState& state = *found_state.value();

    {
        auto lock = take_lock(state);
        if (state.current_recording || state.stopping_recording)
            return support::make_error("已有录音在进行");
    }

    auto [audio_sender, audio_receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);
    auto [stop_sender, stop_receiver] = make_bounded_channel<StopRequest>(stop_channel_capacity);

    // The stream is built and started before the recording thread exists, so a refused
    // start leaves no session behind that would connect and stream silence on its own.
    auto microphone =
        WatchedMicrophone::open(MicrophoneServices{services.capture, invocation.event_loop,
                                                   invocation.window, services.clock},
                                std::move(audio_sender));
    if (!microphone) return microphone.error();
    std::shared_ptr<const bool> microphone_silent = microphone.value()->silence();
    std::unique_ptr<InputStream> input_stream = std::move(microphone.value());
    if (auto started = input_stream->start(); !started) {
        input_stream.reset();
        return support::make_error("启动麦克风失败: " + started.error_text());
    }

    const std::uint64_t number = ++state.recordings_started;
    const auto started_at = services.clock();
    shell::EventLoop& event_loop = invocation.event_loop;
    shell::Window& window = invocation.window;
    auto on_end = [&event_loop, &state, &window, number] {
        event_loop.post([&state, &window, number] { on_session_ended(state, window, number); });
    };
    std::stop_source cancel;
    JoinHandle join_handle =
        JoinHandle::spawn(services.session_body,
                          SessionParams{std::move(audio_receiver), std::move(stop_receiver),
                                        std::move(ws_url.value()), cancel.get_token()},
                          std::move(on_end));

    std::optional<RecordingHandle> replaced;
    {
        auto lock = take_lock(state);
        // Released outside the lock: closing a stream waits for its capture thread.
        if (state.current_recording) replaced.emplace(std::move(*state.current_recording));
        state.current_recording.emplace(std::move(input_stream), std::move(stop_sender),
                                        std::move(join_handle), std::move(cancel), number);
        state.current_recording->started_at = started_at;
        state.current_recording->microphone_silent = std::move(microphone_silent);
    }
    return nullptr;
}

void stop_recording(shell::Invocation& invocation) {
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

    // Closed before the StopRequest goes out, so no chunk is made after the session stops.
    handle->input_stream.reset();
    // A session that has already ended has dropped its receiver; the send then fails harmlessly.
    (void)handle->stop_sender.try_send(StopRequest{duration_seconds.value()});

    StoppingRecording stopping{std::move(*handle), {}};
    stopping.responders.push_back(std::move(invocation.responder));
    // The end notice of a session that had already ended was handled while it was held, or
    // finds it gone: either way no notice will answer this call.
    if (stopping.handle.join_handle.finished()) return finish_stop(stopping);
    auto lock = take_lock(state);
    state.stopping_recording.emplace(std::move(stopping));
}

void on_session_ended(RecordingState& state, shell::Window& window, std::uint64_t number) {
    std::optional<StoppingRecording> stopped;
    std::unique_ptr<InputStream> stream_to_close;
    bool ended_by_itself = false;
    {
        auto lock = take_lock(state);
        if (state.stopping_recording && state.stopping_recording->handle.number == number) {
            stopped.emplace(std::move(*state.stopping_recording));
            state.stopping_recording.reset();
        } else if (state.current_recording && state.current_recording->number == number) {
            // The handle stays held for the page's stop_recording; only capture ends.
            stream_to_close = std::move(state.current_recording->input_stream);
            ended_by_itself = true;
        }
    }
    if (stopped) return finish_stop(*stopped);
    if (!ended_by_itself) return;
    stream_to_close.reset();
    // A failure here leaves the page to learn of the ending at its next stop, as it would have.
    (void)window.dispatch_page_event(recording_ended_event);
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
        answer_recording_status(invocation, services);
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
