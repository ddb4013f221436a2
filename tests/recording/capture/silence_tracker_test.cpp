/*
 * Drives SilenceTracker with made-up microphone input pushed through the capture pipeline's F32
 * and I16 callbacks, and checks when its judgement flips between Silent and Sound. A shared fake
 * clock, g_now, moves 10 ms per step. Microphone builds a CaptureState with a bounded channel, a
 * resampler and an activity record, and delivers one buffer per step unless the stretch is
 * Nothing. It then turns the activity into an ActivityTimes snapshot for the tracker and records
 * each change with its time in milliseconds. Every scenario runs on four device shapes, and two
 * plain tests check failed or missing streams and the stall deadline directly.
 */
#include "recording/capture/silence_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "recording/capture/capture_pipeline.hpp"

namespace recording {
namespace {

using namespace std::chrono_literals;

// Fake monotonic clock in nanoseconds; the Microphone constructor resets it to 0 and each step of
// play adds one buffer's length.
std::atomic<MonotonicNanoseconds> g_now{0};

// One 10 ms buffer in nanoseconds: every step of play advances the clock by this much.
constexpr MonotonicNanoseconds buffer_nanoseconds = 10'000'000;

enum class Sample { F32, I16 };

struct Device {
    const char* name;
    Sample sample;
    std::uint64_t channel_count;
    std::uint32_t sample_rate;
};

// Printer found by GoogleTest, so a failing parameter shows the device's name instead of raw
// bytes.
void PrintTo(const Device& device, std::ostream* out) {
    *out << device.name;
}

// What the microphone does for a stretch of time: a 440 Hz tone at `level` dBFS, white noise
// at `level` dBFS, exact zeros, or no buffers at all.
enum class Kind { Tone, Noise, Zeros, Nothing };

// milliseconds is walked in 10 ms steps, so 9'990 gives 999 steps and ends at 9'990 ms.
struct Stretch {
    Kind kind;
    double level_dbfs;
    int milliseconds;
};

// A judgement change and when it came, in milliseconds from the start.
struct Change {
    // Taken from the clock after the step's buffer, so the first possible change is at 10 ms, not
    // 0.
    int at_milliseconds;
    Hearing hearing;
    // Defaulted equality lets EXPECT_EQ compare the whole list of changes with the scenario's
    // list.
    bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Change& change) {
    return out << (change.hearing == Hearing::Silent ? "silent" : "sound") << " at "
               << change.at_milliseconds << " ms";
}

struct Scenario {
    const char* name;
    std::vector<Stretch> stretches;
    std::vector<Change> changes;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

// Plays stretches of sound through the real pipeline as 10 ms buffers and asks the tracker
// for its judgement every 10 ms, buffers or not.
class Microphone {
public:
    explicit Microphone(const Device& device) : m_device(device) {
        // Uses the pipeline's own capacity; deliver takes one chunk per buffer, so the channel
        // never fills up.
        auto [sender, receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);
        m_state.audio_sender = std::move(sender);
        m_receiver = std::move(receiver);
        m_state.channel_count = device.channel_count;
        // Resampler step for this device's rate, starting at phase 0.0.
        m_state.resampler = ResamplerState{resampler_step(device.sample_rate), 0.0};
        m_state.activity = std::make_shared<CaptureActivity>();
        // Restarts the clock at 0 so scenario times are counted from this microphone's start.
        g_now = 0;
    }

    std::vector<Change> play(const std::vector<Stretch>& stretches) {
        // The tracker is created at time 0, and its 10 s quiet limit counts from here: zeros from
        // the start flip it at 10'000 ms.
        SilenceTracker tracker(g_now.load());
        ActivityTimes times;
        std::vector<Change> changes;
        for (const Stretch& stretch : stretches) {
            for (int elapsed = 0; elapsed < stretch.milliseconds; elapsed += 10) {
                // The clock moves before the buffer, so a buffer delivered on the n-th step
                // carries time n × 10 ms.
                g_now += buffer_nanoseconds;
                if (stretch.kind != Kind::Nothing) deliver(stretch);
                // Reads the activity the callbacks recorded into the shared CaptureActivity as of
                // the current time.
                ActivitySnapshot snapshot = times.observe(*m_state.activity, g_now.load());
                // Marks the stream as started at 0, so the tracker treats it as a live stream from
                // the beginning.
                snapshot.stream_started = 0;
                // update gives a value only when the judgement changes, so steady stretches add
                // nothing.
                if (auto change = tracker.update(snapshot, g_now.load())) {
                    // Nanoseconds to whole milliseconds: 11'010'000'000 ns becomes 11'010.
                    changes.push_back(Change{static_cast<int>(g_now.load() / 1'000'000), *change});
                }
            }
        }
        return changes;
    }

private:
    void deliver(const Stretch& stretch) {
        // dBFS to linear amplitude: -6 gives about 0.501 and -62 gives about 0.000794.
        const double amplitude = std::pow(10.0, stretch.level_dbfs / 20.0);
        // Frames in 10 ms: 480 at 48 kHz, 441 at 44.1 kHz and 160 at 16 kHz.
        const std::size_t frames = m_device.sample_rate / 100;
        std::vector<float> samples(frames * m_device.channel_count);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            double value = 0.0;
            if (stretch.kind == Kind::Tone) {
                // Counting from m_frame keeps the tone's phase continuous across buffers, so
                // buffer edges add no clicks.
                const double seconds = static_cast<double>(m_frame + frame) / m_device.sample_rate;
                value = amplitude * std::sin(2.0 * std::numbers::pi * 440.0 * seconds);
            } else if (stretch.kind == Kind::Noise) {
                // 64-bit linear congruential step that wraps mod 2^64; the fixed seed of 42 makes
                // the noise the same on every run.
                m_noise = m_noise * 6364136223846793005ULL + 1442695040888963407ULL;
                // The top 53 bits scaled by 2^-53 give a value in [0, 1), which is then mapped to
                // [-1, 1).
                const double unit = static_cast<double>(m_noise >> 11) * 0x1p-53;
                value = amplitude * (2.0 * unit - 1.0);
            }
            for (std::uint64_t channel = 0; channel < m_device.channel_count; ++channel) {
                // The same value goes to every channel, so stereo devices hear exactly what mono
                // ones do.
                samples[frame * m_device.channel_count + channel] = static_cast<float>(value);
            }
        }
        m_frame += frames;
        if (m_device.sample == Sample::F32) {
            on_capture_data_f32(m_state, samples);
        } else {
            std::vector<std::int16_t> integers(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // Rounds to the nearest integer step; at -62 dBFS the peak is 0.000794 × 32767,
                // about 26 steps.
                integers[i] = static_cast<std::int16_t>(std::lround(samples[i] * 32767.0));
            }
            on_capture_data_i16(m_state, integers);
        }
        (void)m_receiver.try_receive();
    }

    Device m_device;
    CaptureState m_state;
    Receiver<AudioChunk> m_receiver;
    std::size_t m_frame = 0;
    std::uint64_t m_noise = 42;
};

// Covers both sample formats, mono and stereo, and three rates, so the timings must not depend on
// any of them.
const std::vector<Device> devices = {
    {"F32_mono_48k", Sample::F32, 1, 48000},
    {"F32_stereo_48k", Sample::F32, 2, 48000},
    {"I16_mono_44k1", Sample::I16, 1, 44100},
    {"I16_stereo_16k", Sample::I16, 2, 16000},
};

constexpr Hearing silent = Hearing::Silent;
constexpr Hearing sound = Hearing::Sound;

// The 10 s and 3 s limits and the -60 / -50 dBFS thresholds, each pinned from both sides.
const std::vector<Scenario> scenarios = {
    {"tone_is_heard", {{Kind::Tone, -6, 30'000}}, {}},
    {"zeros_for_10_s_are_silence", {{Kind::Zeros, 0, 12'000}}, {{10'000, silent}}},
    {"zeros_for_9_99_s_are_not_yet", {{Kind::Zeros, 0, 9'990}}, {}},
    {"noise_at_minus_70_is_silence", {{Kind::Noise, -70, 12'000}}, {{10'000, silent}}},
    {"tone_at_minus_62_is_silence", {{Kind::Tone, -62, 12'000}}, {{10'000, silent}}},
    {"tone_at_minus_58_is_heard", {{Kind::Tone, -58, 30'000}}, {}},
    {"quiet_counts_from_the_last_audible_buffer",
     {{Kind::Tone, -6, 2'000}, {Kind::Zeros, 0, 12'000}},
     {{12'000, silent}}},
    {"sound_coming_back",
     {{Kind::Zeros, 0, 11'000}, {Kind::Tone, -20, 1'000}, {Kind::Zeros, 0, 10'500}},
     {{10'000, silent}, {11'010, sound}, {22'000, silent}}},
    {"back_only_above_minus_50",
     {{Kind::Zeros, 0, 11'000}, {Kind::Tone, -54, 5'000}, {Kind::Tone, -47, 1'000}},
     {{10'000, silent}, {16'010, sound}}},
    {"between_the_thresholds_keeps_sound_heard",
     {{Kind::Tone, -20, 1'000}, {Kind::Tone, -54, 20'000}},
     {}},
    {"buffers_stopping_for_3_s",
     {{Kind::Tone, -6, 2'000}, {Kind::Nothing, 0, 5'000}, {Kind::Tone, -6, 1'000}},
     {{5'000, silent}, {7'010, sound}}},
    {"buffers_pausing_under_3_s",
     {{Kind::Tone, -6, 2'000}, {Kind::Nothing, 0, 2'990}, {Kind::Tone, -6, 1'000}},
     {}},
    {"quiet_buffers_after_a_stall_stay_silent",
     {{Kind::Tone, -6, 1'000}, {Kind::Nothing, 0, 4'000}, {Kind::Tone, -54, 3'000}},
     {{4'000, silent}}},
};

// Each parameter pairs one device with one scenario.
class Judgement : public testing::TestWithParam<std::tuple<Device, Scenario>> {};

TEST_P(Judgement, ChangesComeWhenTheLimitsAreReached) {
    const auto& [device, scenario] = GetParam();
    Microphone microphone(device);
    EXPECT_EQ(microphone.play(scenario.stretches), scenario.changes);
}

// Combine builds every pairing, 4 devices × 13 scenarios, giving 52 cases.
INSTANTIATE_TEST_SUITE_P(Buffers, Judgement,
                         testing::Combine(testing::ValuesIn(devices), testing::ValuesIn(scenarios)),
                         [](const auto& test_info) {
                             // The test name is the device name, an underscore and the scenario
                             // name; all the names use only letters, digits and underscores.
                             return std::string(std::get<0>(test_info.param).name) + "_" +
                                    std::get<1>(test_info.param).name;
                         });

// A stream that reported an error, or none at all, is judged at once; only a delivering
// stream brings the sound back.
TEST(StreamState, FailureOrNoStreamIsSilenceAtOnce) {
    struct Case {
        const char* name;
        bool failed;
        MonotonicNanoseconds stream_started;
    };
    // "failed" reports a failed stream that had started at 0; "no stream" reports no failure but a
    // start time of never.
    for (const Case& test_case : {Case{"failed", true, 0}, Case{"no stream", false, never}}) {
        SCOPED_TRACE(test_case.name);
        SilenceTracker tracker(0);
        // All times are 0 and there is no failure, so the first update has nothing to flip.
        ActivitySnapshot snapshot{0, 0, 0, 0, false};
        EXPECT_EQ(tracker.update(snapshot, 100), std::nullopt);
        snapshot.stream_failed = test_case.failed;
        snapshot.stream_started = test_case.stream_started;
        // Silent arrives 100 ns after the stream state changes, with no wait for the 10 s or 3 s
        // limits.
        EXPECT_EQ(tracker.update(snapshot, 200), Hearing::Silent);
        // Sound published by the failed stream's last buffers does not count.
        snapshot.last_buffer = snapshot.last_audible = snapshot.last_sound = 300;
        // Activity stamped at 300 ns, after the failure, still brings no change.
        EXPECT_EQ(tracker.update(snapshot, 400), std::nullopt);
        // A new stream that delivers sound does.
        snapshot = ActivitySnapshot{600, 600, 600, 500, false};
        EXPECT_EQ(tracker.update(snapshot, 700), Hearing::Sound);
    }
}

TEST(StreamState, NewStreamHasThreeSecondsToDeliver) {
    // The stream starts at 5 s, while the last buffer in the snapshot is at 1 s.
    const MonotonicNanoseconds started = 5'000'000'000;
    ActivitySnapshot snapshot{1'000'000'000, never, never, started, false};
    // The buffer at 1 s comes before the start, yet the stall begins exactly 3 s after the start:
    // one nanosecond less is still not stalled.
    EXPECT_FALSE(stream_stalled(snapshot, started + 2'999'999'999));
    EXPECT_TRUE(stream_stalled(snapshot, started + 3'000'000'000));
}

}  // namespace
}  // namespace recording
