#include "recording/microphone_watch.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace recording {

struct WatchedMicrophone::Attempt {
    std::uint64_t number = 0;
    MonotonicNanoseconds posted_at = never;
    // What the worker found, for the event loop to take once it is told.
    std::mutex mutex;
    bool given_up = false;
    std::unique_ptr<InputStream> stream;
    std::uint32_t device_rate = 0;
    std::optional<std::string> error;
};

namespace {

// What a stream is built into: the recording's outlet under the stream's own number.
struct StreamPlan {
    std::shared_ptr<AudioOutlet> outlet;
    std::shared_ptr<CaptureActivity> activity;
    std::uint64_t number = 0;
    // The recording's chunk rate; 0 for its first stream, which fixes it.
    std::uint32_t recording_rate = 0;
};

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

// Worker thread: finds the default device, builds its stream and starts it. Fails with the
// text that start_recording answers; a stream that cannot start is closed before this returns.
support::Result<std::unique_ptr<InputStream>> open_stream(AudioCaptureLayer& capture,
                                                          const StreamPlan& plan,
                                                          std::uint32_t& device_rate) {
    auto device = capture.default_input_device();
    if (!device) return support::make_error("没有检测到麦克风设备");
    auto config = capture.default_input_config(*device);
    if (!config) return support::make_error("获取麦克风配置失败: " + config.error_text());
    device_rate = config.value().sample_rate;
    const std::uint32_t rate =
        plan.recording_rate != 0 ? plan.recording_rate : recording_rate(device_rate);

    auto state = std::make_shared<CaptureState>();
    state->outlet = plan.outlet;
    state->stream_number = plan.number;
    state->channel_count = config.value().channel_count;
    state->resampler = resampler_for(device_rate, rate);
    state->activity = plan.activity;

    auto data_callback = make_data_callback(state, config.value().sample_format);
    if (!data_callback) {
        return support::make_error(std::string("不支持的采样格式: ") +
                                   std::string(sample_format_name(config.value().sample_format)));
    }
    const StreamConfig stream_config{config.value().channel_count, device_rate};
    auto on_error = [activity = plan.activity, outlet = plan.outlet,
                     number = plan.number](std::string_view text) {
        on_capture_error(text);
        // The error of a stream given up on says nothing about the one that replaced it.
        if (outlet->admits(number)) activity->record_stream_error();
    };
    auto built =
        capture.build_input_stream(*device, stream_config, std::move(*data_callback), on_error);
    if (!built) return support::make_error(format_open_mic_error(built.error()));
    std::unique_ptr<InputStream> stream = std::move(built.value());
    if (auto started = stream->start(); !started) {
        stream.reset();
        return support::make_error("启动麦克风失败: " + started.error_text());
    }
    return stream;
}

// Closes the stream on the worker; the flag tells when the close has returned.
std::shared_ptr<std::atomic<bool>> post_close(CaptureWorker& worker,
                                              std::unique_ptr<InputStream> stream) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker.post([stream = std::shared_ptr<InputStream>(std::move(stream)), done]() mutable {
        stream.reset();
        done->store(true, std::memory_order_release);
    });
    return done;
}

}  // namespace

std::string format_open_mic_error(const support::Error& error) {
    return "打开麦克风失败: " + error.message;
}

std::unique_ptr<WatchedMicrophone> WatchedMicrophone::open(const MicrophoneServices& services,
                                                           Sender<AudioChunk> audio_sender,
                                                           MicrophoneOpened on_opened) {
    std::unique_ptr<WatchedMicrophone> microphone(
        new WatchedMicrophone(services, std::move(audio_sender)));
    microphone->m_on_opened = std::move(on_opened);
    // The same timer bounds the first open and then watches the stream.
    microphone->m_timer =
        services.event_loop.repeat(watch_interval, [raw = microphone.get()] { raw->tick(); });
    microphone->post_attempt(services.clock());
    return microphone;
}

WatchedMicrophone::WatchedMicrophone(const MicrophoneServices& services,
                                     Sender<AudioChunk> audio_sender)
    : m_services(services),
      m_self(std::make_shared<WatchedMicrophone*>(this)),
      m_outlet(std::make_shared<AudioOutlet>(std::move(audio_sender))),
      m_activity(std::make_shared<CaptureActivity>()),
      m_worker(std::make_unique<CaptureWorker>()),
      m_tracker(never) {}

WatchedMicrophone::~WatchedMicrophone() {
    *m_self = nullptr;
    m_timer.reset();
    // The channel closes now, so nothing comes after a stop; the streams close later.
    m_outlet->close();
    if (m_attempt) give_up_attempt();
    if (m_stream) (void)post_close(*m_worker, std::move(m_stream));
    m_worker.reset();
}

void WatchedMicrophone::tick() {
    const MonotonicNanoseconds now = m_services.clock();
    if (m_on_opened) {
        if (!m_attempt || now - m_attempt->posted_at < first_open_limit.count()) return;
        give_up_attempt();
        retire_worker();
        MicrophoneOpened notice = std::exchange(m_on_opened, nullptr);
        // May destroy this microphone: nothing of it is touched afterwards.
        return notice(support::make_error(format_open_mic_error(
            support::Error{backend_specific_error_text("the sound server did not answer")})));
    }
    if (m_close_done) {
        if (m_close_done->load(std::memory_order_acquire)) {
            m_close_done.reset();
        } else if (now - m_close_posted >= close_limit.count() && may_leave_worker()) {
            // The stream is retired: it was cut off when its close was asked for, and its
            // worker is left to it. The open queued behind it moves to a new worker. Past the
            // limit the close is waited for, the open with it; the page meanwhile keeps the
            // hint that nothing is heard, which is what the clinician needs to know.
            m_close_done.reset();
            const bool open_waiting = m_attempt != nullptr;
            if (open_waiting) give_up_attempt();
            retire_worker();
            if (open_waiting) post_attempt(now);
        }
    }
    watch(now);
}

void WatchedMicrophone::watch(MonotonicNanoseconds now) {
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
    // An open still under way when the next one is due hangs in the sound system.
    if (m_attempt) {
        if (!may_leave_worker()) return;
        give_up_attempt();
        retire_worker();
    }
    // Cut off before its close is asked for: a close that hangs leaves it cut off.
    m_outlet->open_to(0);
    if (m_stream) close_on_worker(std::move(m_stream), now);
    m_activity->stream_failed.store(false, std::memory_order_release);
    // Buffers of the old stream since the last look must not pass for the new one's.
    (void)m_activity_times.observe(*m_activity, now);
    post_attempt(now);
}

void WatchedMicrophone::post_attempt(MonotonicNanoseconds now) {
    auto attempt = std::make_shared<Attempt>();
    attempt->number = ++m_streams_tried;
    attempt->posted_at = now;
    m_attempt = attempt;
    const StreamPlan plan{m_outlet, m_activity, attempt->number, m_recording_rate};
    m_outlet->open_to(attempt->number);
    m_worker->post([capture = &m_services.capture, event_loop = &m_services.event_loop,
                    self = m_self, attempt, plan] {
        {
            std::lock_guard lock(attempt->mutex);
            if (attempt->given_up) return;
        }
        std::uint32_t device_rate = 0;
        auto opened = open_stream(*capture, plan, device_rate);
        std::unique_ptr<InputStream> unwanted;
        {
            std::lock_guard lock(attempt->mutex);
            if (attempt->given_up) {
                if (opened) unwanted = std::move(opened.value());
            } else if (opened) {
                attempt->stream = std::move(opened.value());
                attempt->device_rate = device_rate;
            } else {
                attempt->error = opened.error_text();
            }
        }
        // An open that came too late is closed here, on its own worker.
        if (unwanted) return;
        event_loop->post([self, attempt] {
            if (*self) (*self)->attempt_done(attempt);
        });
    });
}

void WatchedMicrophone::attempt_done(const std::shared_ptr<Attempt>& attempt) {
    // An attempt given up on has had its stream, if any, taken and closed already.
    if (attempt != m_attempt) return;
    m_attempt.reset();
    std::unique_ptr<InputStream> stream;
    std::optional<std::string> error;
    std::uint32_t device_rate = 0;
    {
        std::lock_guard lock(attempt->mutex);
        stream = std::move(attempt->stream);
        error = std::move(attempt->error);
        device_rate = attempt->device_rate;
    }
    const MonotonicNanoseconds now = m_services.clock();
    if (m_on_opened) {
        MicrophoneOpened notice = std::exchange(m_on_opened, nullptr);
        if (!stream) return notice(support::make_error(error.value_or("")));
        m_stream = std::move(stream);
        m_recording_rate = recording_rate(device_rate);
        m_stream_started = now;
        m_tracker = SilenceTracker(now);
        // May destroy this microphone: nothing of it is touched afterwards.
        return notice(support::Status::success());
    }
    // A failed reopen is tried again when the next attempt is due.
    if (!stream) return;
    m_stream = std::move(stream);
    m_stream_started = now;
}

void WatchedMicrophone::give_up_attempt() {
    std::unique_ptr<InputStream> late;
    {
        std::lock_guard lock(m_attempt->mutex);
        m_attempt->given_up = true;
        late = std::move(m_attempt->stream);
    }
    m_attempt.reset();
    if (late) (void)post_close(*m_worker, std::move(late));
}

void WatchedMicrophone::close_on_worker(std::unique_ptr<InputStream> stream,
                                        MonotonicNanoseconds now) {
    m_close_done = post_close(*m_worker, std::move(stream));
    m_close_posted = now;
}

bool WatchedMicrophone::may_leave_worker() const {
    return m_stuck_workers->load(std::memory_order_acquire) < stuck_worker_limit;
}

void WatchedMicrophone::retire_worker() {
    // The old worker finishes what it holds, however long that takes, and then ends.
    m_stuck_workers->fetch_add(1, std::memory_order_acq_rel);
    m_worker->post([stuck = m_stuck_workers] { stuck->fetch_sub(1, std::memory_order_acq_rel); });
    m_worker = std::make_unique<CaptureWorker>();
}

}  // namespace recording
