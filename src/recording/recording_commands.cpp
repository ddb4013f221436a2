#include "recording/recording_commands.hpp"

#include <optional>
#include <utility>

#include "recording/command_answer.hpp"
#include "recording/microphone_watch.hpp"
#include "shell/arguments.hpp"

namespace recording {
namespace {

// Collects the ended session's result, holds it for a page loaded later and answers every
// call that waited for it.
void finish_stop(RecordingState& state, StoppingRecording& stopping) {
    SessionResult result = stopping.handle.join_handle.join();
    stopping.handle.stop_sender.release();
    {
        auto lock = take_lock(state);
        state.last_outcome = result;
    }
    for (shell::Responder& responder : stopping.responders) answer(responder, result);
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
    auto on_end = [&event_loop, &state, &window, number] {
        event_loop.post([&state, &window, number] { on_session_ended(state, window, number); });
    };
    auto on_network_change = [&event_loop, &state, &window, number](NetworkState network) {
        event_loop.post([&state, &window, number, network] {
            on_network_changed(state, window, number, network);
        });
    };
    std::stop_source cancel;
    starting->session_params.cancel = cancel.get_token();
    starting->session_params.on_network_change = std::move(on_network_change);
    JoinHandle join_handle = JoinHandle::spawn(
        services.session_body, std::move(starting->session_params), std::move(on_end));
    std::shared_ptr<const bool> microphone_silent = starting->microphone->silence();
    state.current_recording.emplace(std::move(starting->microphone),
                                    std::move(starting->stop_sender), std::move(join_handle),
                                    std::move(cancel), number);
    state.current_recording->started_at = services.clock();
    state.current_recording->microphone_silent = std::move(microphone_silent);
    lock.unlock();
    starting->responder.resolve_json("null");
}

}  // namespace

void start_recording(shell::Invocation& invocation, RecordingServices& services) {
    auto ws_url = shell::read_string(invocation, "wsUrl");
    if (!ws_url) return invocation.responder.reject(ws_url.error_text());
    auto found_state = get_recording_state(invocation, "state");
    if (!found_state) return invocation.responder.reject(found_state.error_text());
    RecordingState& state = *found_state.value();

    {
        auto lock = take_lock(state);
        if (state.current_recording || state.stopping_recording || state.starting_recording)
            return invocation.responder.reject("已有录音在进行");
        state.last_outcome.reset();
    }

    auto [audio_sender, audio_receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);
    auto [stop_sender, stop_receiver] = make_bounded_channel<StopRequest>(stop_channel_capacity);

    // The stream is started before the recording thread exists, so a refused start leaves no
    // session behind that would connect and stream silence on its own. It opens on the
    // microphone's worker; the answer follows on the event loop.
    shell::EventLoop& event_loop = invocation.event_loop;
    shell::Window& window = invocation.window;
    auto on_opened = [&state, &event_loop, &window, &services](support::Status opened) {
        finish_start(state, event_loop, window, services, std::move(opened));
    };
    std::unique_ptr<WatchedMicrophone> microphone = WatchedMicrophone::open(
        MicrophoneServices{services.capture, event_loop, window, services.clock},
        std::move(audio_sender), std::move(on_opened));
    auto lock = take_lock(state);
    state.starting_recording.emplace(StartingRecording{
        std::move(microphone), std::move(stop_sender),
        SessionParams{
            std::move(audio_receiver), std::move(stop_receiver), std::move(ws_url.value()), {}, {}},
        std::move(invocation.responder)});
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

    // Its channel closes before the StopRequest goes out, so no chunk reaches the session after
    // the stop; the stream itself closes on its worker, without waiting for it here.
    handle->microphone.reset();
    // A session that has already ended has dropped its receiver; the send then fails harmlessly.
    (void)handle->stop_sender.try_send(StopRequest{duration_seconds.value()});

    StoppingRecording stopping{std::move(*handle), {}};
    stopping.responders.push_back(std::move(invocation.responder));
    // The end notice of a session that had already ended was handled while it was held, or
    // finds it gone: either way no notice will answer this call.
    if (stopping.handle.join_handle.finished()) return finish_stop(state, stopping);
    auto lock = take_lock(state);
    state.stopping_recording.emplace(std::move(stopping));
}

void on_session_ended(RecordingState& state, shell::Window& window, std::uint64_t number) {
    std::optional<StoppingRecording> stopped;
    std::unique_ptr<WatchedMicrophone> stream_to_close;
    bool ended_by_itself = false;
    {
        auto lock = take_lock(state);
        if (state.stopping_recording && state.stopping_recording->handle.number == number) {
            stopped.emplace(std::move(*state.stopping_recording));
            state.stopping_recording.reset();
        } else if (state.current_recording && state.current_recording->number == number) {
            // The handle stays held for the page's stop_recording; only capture ends.
            stream_to_close = std::move(state.current_recording->microphone);
            ended_by_itself = true;
        }
    }
    if (stopped) return finish_stop(state, *stopped);
    if (!ended_by_itself) return;
    stream_to_close.reset();
    // A failure here leaves the page to learn of the ending at its next stop, as it would have.
    (void)window.dispatch_page_event(recording_ended_event);
}

void on_network_changed(RecordingState& state, shell::Window& window, std::uint64_t number,
                        NetworkState network) {
    const bool stalled = network == NetworkState::Stalled;
    {
        auto lock = take_lock(state);
        RecordingHandle* handle = nullptr;
        if (state.current_recording && state.current_recording->number == number)
            handle = &*state.current_recording;
        if (state.stopping_recording && state.stopping_recording->handle.number == number)
            handle = &state.stopping_recording->handle;
        // A notice of a recording that is no longer held has no page to tell.
        if (!handle) return;
        handle->network_stalled = stalled;
    }
    // A failure here leaves a reloaded page to learn of it from the recording's status.
    (void)window.dispatch_page_event(stalled ? network_stalled_event : network_restored_event);
}

bool join_pending_stop(RecordingState& state, shell::Responder& responder) {
    auto lock = take_lock(state);
    if (!state.stopping_recording) return false;
    state.stopping_recording->responders.push_back(std::move(responder));
    return true;
}

}  // namespace recording
