#include "recording/recording_commands.hpp"

#include <optional>
#include <utility>

#include "recording/command_answer.hpp"
#include "recording/microphone_watch.hpp"
#include "shell/arguments.hpp"

namespace recording {
namespace {

// Collects the ended session's result and answers every call that waited for it.
void finish_stop(StoppingRecording& stopping) {
    SessionResult result = stopping.handle.join_handle.join();
    stopping.handle.stop_sender.release();
    for (shell::Responder& responder : stopping.responders) answer(responder, result);
}

}  // namespace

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
    auto on_network_change = [&event_loop, &state, &window, number](NetworkState network) {
        event_loop.post([&state, &window, number, network] {
            on_network_changed(state, window, number, network);
        });
    };
    std::stop_source cancel;
    JoinHandle join_handle = JoinHandle::spawn(
        services.session_body,
        SessionParams{std::move(audio_receiver), std::move(stop_receiver),
                      std::move(ws_url.value()), cancel.get_token(), std::move(on_network_change)},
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
