#include "recording/microphone_watch.hpp"

#include <optional>
#include <string>
#include <utility>

namespace recording {
namespace {

// The data callback for the device's format; the callback shares the CaptureState.
std::optional<DataCallback> make_data_callback(const std::shared_ptr<CaptureState>& state,
                                               SampleFormat format) {
    switch (format) {
        case SampleFormat::F32:
            return DataCallback(DataCallbackF32(
                [state](std::span<const float> samples) { on_capture_data_f32(*state, samples); }));
        case SampleFormat::I16:
            return DataCallback(DataCallbackI16([state](std::span<const std::int16_t> samples) {
                on_capture_data_i16(*state, samples);
            }));
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string format_open_mic_error(const support::Error& error) {
    return "打开麦克风失败: " + error.message;
}

support::Result<std::unique_ptr<WatchedMicrophone>> WatchedMicrophone::open(
    const MicrophoneServices& services, Sender<AudioChunk> audio_sender) {
    std::unique_ptr<WatchedMicrophone> microphone(
        new WatchedMicrophone(services, std::move(audio_sender)));
    auto built = microphone->build_stream();
    if (!built) return built.error();
    microphone->m_stream = std::move(built.value());
    return microphone;
}

WatchedMicrophone::WatchedMicrophone(const MicrophoneServices& services,
                                     Sender<AudioChunk> audio_sender)
    : m_services(services),
      m_activity(std::make_shared<CaptureActivity>()),
      m_capture_state(std::make_shared<CaptureState>()),
      m_tracker(never) {
    m_capture_state->audio_sender = std::move(audio_sender);
}

WatchedMicrophone::~WatchedMicrophone() {
    m_timer.reset();
    m_stream.reset();
}

support::Status WatchedMicrophone::start() {
    if (auto started = m_stream->start(); !started) return started;
    const MonotonicNanoseconds now = m_services.clock();
    m_stream_started = now;
    m_tracker = SilenceTracker(now);
    m_timer = m_services.event_loop.repeat(watch_interval, [this] { tick(); });
    return {};
}

support::Result<std::unique_ptr<InputStream>> WatchedMicrophone::build_stream() {
    auto device = m_services.capture.default_input_device();
    if (!device) return support::make_error("没有检测到麦克风设备");
    auto config = m_services.capture.default_input_config(*device);
    if (!config) return support::make_error("获取麦克风配置失败: " + config.error_text());

    // A fresh pipeline for this device's rate and channel count, taking over the sender.
    auto state = std::make_shared<CaptureState>();
    state->audio_sender = std::move(m_capture_state->audio_sender);
    state->channel_count = config.value().channel_count;
    state->resampler = ResamplerState{resampler_step(config.value().sample_rate), 0.0};
    state->activity = m_activity;
    m_capture_state = state;

    auto data_callback = make_data_callback(state, config.value().sample_format);
    if (!data_callback) {
        return support::make_error(std::string("不支持的采样格式: ") +
                                   std::string(sample_format_name(config.value().sample_format)));
    }
    const StreamConfig stream_config{config.value().channel_count, config.value().sample_rate};
    auto on_error = [activity = m_activity](std::string_view text) {
        on_capture_error(text);
        activity->record_stream_error();
    };
    auto built = m_services.capture.build_input_stream(*device, stream_config,
                                                       std::move(*data_callback), on_error);
    if (!built) return support::make_error(format_open_mic_error(built.error()));
    return std::move(built.value());
}

void WatchedMicrophone::tick() {
    const MonotonicNanoseconds now = m_services.clock();
    ActivitySnapshot snapshot = m_activity_times.observe(*m_activity, now);
    snapshot.stream_started = m_stream ? m_stream_started : never;

    // Judged before any reopening, so a failed stream is reported even when the next one
    // opens at once; the hint goes again as soon as that one delivers sound.
    if (auto change = m_tracker.update(snapshot, now)) {
        *m_silent = *change == Hearing::Silent;
        // A page that cannot be told now is told at the next change.
        (void)m_services.window.dispatch_page_event(
            *change == Hearing::Silent ? microphone_silent_event : microphone_sound_event);
    }

    if (m_recovering) {
        const bool delivers =
            m_stream && !snapshot.stream_failed && snapshot.last_buffer > m_stream_started;
        if (delivers) {
            m_recovering = false;
        } else if (now - m_last_attempt >= reopen_interval.count()) {
            reopen(now);
        }
    } else if (stream_stalled(snapshot, now)) {
        m_recovering = true;
        reopen(now);
    }
}

void WatchedMicrophone::reopen(MonotonicNanoseconds now) {
    m_last_attempt = now;
    // Closing waits for the old capture thread, so no late buffer or error of it follows.
    m_stream.reset();
    m_activity->stream_failed.store(false, std::memory_order_release);
    // Buffers of the old stream since the last look must not pass for the new one's.
    (void)m_activity_times.observe(*m_activity, now);
    auto built = build_stream();
    if (!built) return;
    std::unique_ptr<InputStream> stream = std::move(built.value());
    if (!stream->start()) return;
    m_stream = std::move(stream);
    m_stream_started = m_services.clock();
}

}  // namespace recording
