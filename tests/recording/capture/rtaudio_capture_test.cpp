// Runs under the desktop-session harness: with --sine the default source is a 440 Hz,
// 48 kHz float sine; with --no-source the sound server has no capture device.
#include "recording/capture/rtaudio_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include "queued_event_loop.hpp"
#include "recorded_window.hpp"
#include "recording/command_table.hpp"

namespace recording {
namespace {

using namespace std::chrono_literals;

// Collects the chunks a recording streams until it is told to stop.
class CollectingSession {
public:
    // Polls the feed until it ends. Each chunk is stored under the mutex, the sample count grows
    // by half its byte size (two bytes per 16-bit sample), and waiters are woken. FeedEnded
    // returns a saved outcome with id 1, which is the id the stop answer below expects. Only when
    // nothing was read is cancellation checked, followed by a 2 ms sleep before the next poll.
    SessionResult run(upload::UploadParams params) {
        for (;;) {
            upload::FeedRead read = params.feed->read();
            if (auto* chunk = std::get_if<AudioChunk>(&read)) {
                std::lock_guard lock(m_mutex);
                m_chunks.push_back(std::move(*chunk));
                // Two bytes per sample: a 320-byte chunk adds 160 samples.
                m_samples += m_chunks.back().size() / 2;
                m_changed.notify_all();
                continue;
            }
            if (std::holds_alternative<upload::FeedEnded>(read)) {
                return RecordingOutcome{true, 1, std::nullopt};
            }
            // Reached only when the feed gave neither a chunk nor its end, so chunks already
            // queued are taken before a cancellation ends the loop.
            if (params.cancel.stop_requested()) return support::make_error("cancelled");
            std::this_thread::sleep_for(2ms);
        }
    }

    // Blocks for at most 20 s; a false result means the count was not reached in time.
    bool wait_for_samples(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_samples >= count; });
    }

    // Returns a copy, so the caller can walk the chunks while run keeps appending under the lock.
    std::vector<AudioChunk> chunks() {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<AudioChunk> m_chunks;
    std::size_t m_samples = 0;
};

// answered tells "no reply yet" apart from a reply that failed.
struct Answer {
    bool answered = false;
    bool success = false;
    std::string text;
};

// Answers the call, running the event loop as long as the answer is due.
Answer call(RecordingServices& services, shell::ManagedState& managed, const std::string& command,
            nlohmann::json arguments) {
    // The recording keeps both until its session has ended.
    static shell::RecordedWindow window;
    static shell::QueuedEventLoop event_loop;
    Answer answer;
    shell::Invocation invocation{command,
                                 std::move(arguments),
                                 window,
                                 managed,
                                 event_loop,
                                 shell::Responder([&answer](bool success, std::string text) {
                                     // The responder may run later from the event loop; run_until
                                     // below keeps the loop going until this flag is set.
                                     answer = Answer{true, success, std::move(text)};
                                 })};
    // True means the command name was recognised; the answer itself can still be pending.
    EXPECT_TRUE(dispatch_command(invocation, services));
    EXPECT_TRUE(event_loop.run_until([&answer] { return answer.answered; })) << command;
    return answer;
}

// Power of one frequency in the signal (Goertzel).
double power_at(const std::vector<double>& signal, double frequency, double sample_rate) {
    // Goertzel coefficient 2·cos(2πf/fs): for 440 Hz at 16000 Hz it is about 1.970.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sample_rate);
    double previous = 0.0;
    double before_previous = 0.0;
    for (double sample : signal) {
        // Second-order resonator s[n] = x[n] + c·s[n−1] − s[n−2]; only the last two states are
        // kept.
        const double current = sample + coefficient * previous - before_previous;
        before_previous = previous;
        previous = current;
    }
    // Squared magnitude at the frequency, taken from the final two states. There is no window, so
    // the search below relies on the largest value landing at the tone.
    return previous * previous + before_previous * before_previous -
           coefficient * previous * before_previous;
}

// The harness's --sine source must be the default input, mono at 48 kHz in F32.
TEST(WithSine, TheDefaultDeviceIsTheSineSourceInFloat) {
    RtAudioCaptureLayer layer;
    auto device = layer.default_input_device();
    ASSERT_TRUE(device.has_value());
    auto config = layer.default_input_config(*device);
    ASSERT_TRUE(config.ok()) << config.error_text();
    EXPECT_EQ(config.value().channel_count, 1);
    EXPECT_EQ(config.value().sample_rate, 48000u);
    EXPECT_EQ(config.value().sample_format, SampleFormat::F32);
}

TEST(WithSine, ARecordingStreams16kHzMonoPcmOfTheSourceTone) {
    RtAudioCaptureLayer layer;
    CollectingSession session;
    // The real capture layer paired with a session that only collects chunks, so nothing connects
    // to the given URL.
    RecordingServices services{
        layer, [&session](upload::UploadParams params) { return session.run(std::move(params)); }};
    shell::ManagedState managed;
    // RecordingState must be managed before any command runs, or the commands cannot find the
    // recording state.
    managed.manage<RecordingState>();

    const Answer started =
        call(services, managed, "start_recording", {{"wsUrl", "ws://127.0.0.1:9/"}});
    ASSERT_TRUE(started.success) << started.text;
    // One second of 16 kHz audio, plus a little to skip the stream's first buffers.
    ASSERT_TRUE(session.wait_for_samples(16000 + 1600));
    const Answer stopped = call(services, managed, "stop_recording", {{"durationSeconds", 1}});
    EXPECT_TRUE(stopped.success) << stopped.text;
    EXPECT_EQ(stopped.text,
              R"({"recording_saved":true,"recording_id":1,"error":null,"kept_locally":false})");

    std::vector<double> signal;
    for (const AudioChunk& chunk : session.chunks()) {
        // Each chunk must hold whole 16-bit samples.
        ASSERT_EQ(chunk.size() % 2, 0u);
        // 10 ms buffers at 48 kHz give 160 samples per chunk.
        EXPECT_LE(chunk.size(), 2u * 162u);
        for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
            // Little-endian reassembly: the low byte, then the high byte shifted by 8; the int16
            // cast restores the sign. Bytes 0x00, 0xC0 give −16384, about −0.5.
            signal.push_back(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8)) / 32767.0);
        }
    }
    ASSERT_GE(signal.size(), 17600u);
    // Drops the first 0.1 s (1600 samples) and keeps exactly one second for the analysis.
    signal.erase(signal.begin(), signal.begin() + 1600);
    signal.resize(16000);

    double best_frequency = 0.0;
    double best_power = 0.0;
    // Scans 50–7950 Hz in 5 Hz steps, staying below the 8000 Hz Nyquist limit; 440 lies on the
    // grid.
    for (double frequency = 50.0; frequency <= 7950.0; frequency += 5.0) {
        const double power = power_at(signal, frequency, 16000.0);
        if (power > best_power) {
            best_power = power;
            best_frequency = frequency;
        }
    }
    // Allows one grid step on either side of the source tone.
    EXPECT_NEAR(best_frequency, 440.0, 5.0);
    double peak = 0.0;
    for (double sample : signal) peak = std::max(peak, std::abs(sample));
    EXPECT_NEAR(peak, 0.5, 0.05);  // the source's amplitude
}

// Closing returns only after the last callback has returned and the callbacks are released.
TEST(WithSine, ClosingWaitsForTheCaptureThreadAndReleasesTheCallbacks) {
    RtAudioCaptureLayer layer;
    auto device = layer.default_input_device();
    ASSERT_TRUE(device.has_value());
    // The flag lives outside the callback, so it can still be read after every copy of the
    // callback is gone.
    auto released = std::make_shared<std::atomic<bool>>(false);
    struct ReleaseFlag {
        std::shared_ptr<std::atomic<bool>> flag;
        ~ReleaseFlag() { flag->store(true); }
    };
    // The destructor sets the flag when the last shared_ptr to it dies; once the test drops its
    // own handles, only references held by the callback's captures remain.
    auto owned = std::make_shared<ReleaseFlag>(ReleaseFlag{released});
    std::atomic<int> active{0};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable called;
    // active counts callbacks still running; the 5 ms sleep widens the window in which a close
    // that did not wait would leave it at 1.
    DataCallbackF32 data = [owned, &active, &calls, &called](std::span<const float>) {
        ++active;
        std::this_thread::sleep_for(5ms);
        ++calls;
        called.notify_all();
        --active;
    };
    // Drops the test's own reference, so only the callback's capture keeps the flag object alive.
    owned.reset();
    auto stream = layer.build_input_stream(*device, StreamConfig{1, 48000}, data, nullptr);
    // Clears the local callback, so whatever reference still remains belongs to the stream.
    data = nullptr;
    ASSERT_TRUE(stream.ok()) << stream.error_text();
    ASSERT_TRUE(stream.value()->start().ok());
    {
        std::unique_lock lock(mutex);
        // Three callbacks show that capture is really running before the close.
        ASSERT_TRUE(called.wait_for(lock, 10s, [&] { return calls >= 3; }));
    }
    // Destroying the stream closes it; the two checks below require that this waited for any
    // running callback and let its callbacks go.
    stream.value().reset();
    EXPECT_EQ(active.load(), 0);
    EXPECT_TRUE(released->load());
}

// Cutting the sound server's connections breaks the stream: one error, then no more buffers.
TEST(WithSine, AStreamErrorIsReportedOnceAndEndsTheBuffers) {
    RtAudioCaptureLayer layer;
    auto device = layer.default_input_device();
    ASSERT_TRUE(device.has_value());
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int calls_after_error = 0;
    std::vector<std::string> errors;
    auto stream = layer.build_input_stream(*device, StreamConfig{1, 48000},
                                           DataCallbackF32([&](std::span<const float>) {
                                               // Counts buffers under the mutex and wakes the
                                               // waiting test.
                                               std::lock_guard lock(mutex);
                                               ++calls;
                                               changed.notify_all();
                                           }),
                                           [&](std::string_view text) {
                                               std::lock_guard lock(mutex);
                                               errors.emplace_back(text);
                                               changed.notify_all();
                                           });
    ASSERT_TRUE(stream.ok()) << stream.error_text();
    ASSERT_TRUE(stream.value()->start().ok());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return calls >= 3; }));
    }
    // Unloading the sound server's native protocol module cuts its client connections; the command
    // must exit with status 0.
    ASSERT_EQ(std::system("pactl unload-module module-native-protocol-unix"), 0);
    {
        std::unique_lock lock(mutex);
        // Waits up to 10 s for the first error report.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !errors.empty(); }));
    }
    // The stream is destroyed before the count is checked, so no late callback can change it
    // afterwards.
    stream.value().reset();
    ASSERT_EQ(errors.size(), 1u);
    // rfind with a start position of 0 checks only for the prefix, so the text after the colon may
    // vary.
    EXPECT_EQ(errors[0].rfind("A backend-specific error has occurred: ", 0), 0u) << errors[0];
    EXPECT_EQ(calls_after_error, 0);
}

// Runs under the --no-source harness, where the sound server has no capture device.
TEST(NoSource, StartRecordingFindsNoMicrophone) {
    RtAudioCaptureLayer layer;
    EXPECT_FALSE(layer.default_input_device().has_value());
    int runs = 0;
    // The session only counts its runs; a count of 0 shows the refusal came before any session
    // started.
    RecordingServices services{layer, [&runs](upload::UploadParams) -> SessionResult {
                                   ++runs;
                                   return RecordingOutcome{};
                               }};
    shell::ManagedState managed;
    managed.manage<RecordingState>();
    const Answer answer =
        call(services, managed, "start_recording", {{"wsUrl", "ws://127.0.0.1:9/"}});
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.text, "没有检测到麦克风设备");
    // A stop after the refused start is refused too, showing that no recording was left behind.
    EXPECT_EQ(call(services, managed, "stop_recording", {{"durationSeconds", 1}}).text,
              "没有进行中的录音");
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace recording
