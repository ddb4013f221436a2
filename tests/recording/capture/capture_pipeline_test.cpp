/*
 * Tests the path from captured samples to audio chunks. on_capture_data_f32 and
 * on_capture_data_i16 downmix interleaved samples to mono, resample them linearly to the
 * recording's rate, and convert the result to 16-bit little-endian PCM. Each call then sends one
 * chunk over a bounded channel. CaptureFixture holds the CaptureState, with its sender and
 * resampler, together with the receiver. The resampler's position carries from one buffer to the
 * next, so chunk sizes depend on the order of buffers. Further tests cover downmix rounding, PCM
 * clamping, dropping chunks while the channel is full, carrying on after the receiver is gone, and
 * the single stderr line written by on_capture_error.
 */
#include "recording/capture/capture_pipeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <string>
#include <vector>

namespace recording {
namespace {

struct CaptureFixture {
    CaptureState state;
    Receiver<AudioChunk> receiver;

    // The recording rate is the device rate capped at 16000, as ResamplerFor checks.
    CaptureFixture(std::uint64_t channel_count, std::uint32_t sample_rate) {
        auto [sender, audio_receiver] = make_bounded_channel<AudioChunk>(audio_channel_capacity);
        state.audio_sender = std::move(sender);
        state.channel_count = channel_count;
        // A recording's first device, as the microphone builds it.
        state.resampler = resampler_for(sample_rate, recording_rate(sample_rate));
        receiver = std::move(audio_receiver);
    }

    // Expects a message to be waiting now. When there is none it returns an empty chunk, so the
    // caller's size or content check fails instead of the test crashing.
    AudioChunk take_chunk() {
        auto received = receiver.try_receive();
        EXPECT_EQ(received.status, ReceiveStatus::Message);
        return received.message.value_or(AudioChunk{});
    }
};

// The frames in one buffer, the mono samples expected out, and the resampler position expected
// afterwards.
struct BufferStep {
    std::size_t frames;
    std::size_t samples_out;
    double position_after;
};

struct WorkedExample {
    const char* name;
    std::uint32_t sample_rate;
    std::uint64_t channel_count;
    double position_before;
    std::vector<BufferStep> buffers;
};

void PrintTo(const WorkedExample& example, std::ostream* out) {
    *out << example.name;
}

class WorkedExamples : public testing::TestWithParam<WorkedExample> {};

// Each buffer yields exactly one chunk of two bytes per output sample, and the resampler's
// position carries over from buffer to buffer.
TEST_P(WorkedExamples, ChunkSizesAndPositionsFollowTheBuffers) {
    const WorkedExample& example = GetParam();
    CaptureFixture fixture(example.channel_count, example.sample_rate);
    // Overrides the fresh resampler's position to test buffers that start partway between outputs.
    fixture.state.resampler.position = example.position_before;
    for (std::size_t b = 0; b < example.buffers.size(); ++b) {
        const BufferStep& step = example.buffers[b];
        // Uses at least one sample per frame, because a channel count of 0 makes downmix copy the
        // samples unchanged.
        std::vector<float> samples(step.frames * std::max<std::uint64_t>(1, example.channel_count));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The values do not matter to the counts checked. They only keep the signal from being
            // constant.
            samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
        }
        on_capture_data_f32(fixture.state, samples);
        EXPECT_EQ(fixture.take_chunk().size(), 2 * step.samples_out) << "buffer " << b;
        // Exact: positions computed as k * step differ from repeated addition in the last bits.
        EXPECT_EQ(fixture.state.resampler.position, step.position_after)
            << std::hexfloat << fixture.state.resampler.position << " after buffer " << b;
        // An empty buffer still sends one chunk, of zero bytes. This check makes sure no second
        // chunk follows.
        EXPECT_EQ(fixture.receiver.try_receive().status, ReceiveStatus::Empty) << "buffer " << b;
    }
}

// mono_48k steps by 3.0. From position 0, outputs at 0, 3, up to 510 fit in 512 frames, giving
// 171, and the position becomes 513 - 512 = 1. From 1, outputs up to 511 give 171 and the position
// becomes 2. From 2, outputs up to 509 give 170 and the position becomes 512 - 512 = 0. For
// short_buffer, position 2 is not below 2 frames, so nothing is output and the position becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, WorkedExamples,
    testing::Values(
        WorkedExample{"stereo_48k", 48000, 2, 0.0, {{480, 160, 0.0}}},
        WorkedExample{
            "mono_48k", 48000, 1, 0.0, {{512, 171, 1.0}, {512, 171, 2.0}, {512, 170, 0.0}}},
        // About 1.26875, 2.5375 and 1.05: what 163, 163 and 162 additions of 2.75625 leave.
        WorkedExample{"mono_44k1",
                      44100,
                      1,
                      0.0,
                      {{448, 163, 0x1.44ccccccce3p+0},
                       {448, 163, 0x1.44ccccccce28p+1},
                       {448, 162, 0x1.0cccccccd0ep+0}}},
        WorkedExample{"pass_through_16k", 16000, 1, 0.0, {{160, 160, 0.0}}},
        WorkedExample{"pass_through_8k", 8000, 1, 0.0, {{80, 80, 0.0}, {80, 80, 0.0}}},
        WorkedExample{"short_buffer_before_next_output", 48000, 1, 2.0, {{2, 0, 0.0}}},
        WorkedExample{"empty_buffer", 48000, 1, 1.0, {{0, 0, 1.0}}},
        WorkedExample{"empty_buffer_pass_through", 16000, 1, 0.0, {{0, 0, 0.0}}}),
    [](const testing::TestParamInfo<WorkedExample>& param_info) {
        // Each instance is named after its name field, so a failure shows which example broke.
        return std::string(param_info.param.name);
    });

// With step 2.75625 over 8 samples, outputs fall at positions 0, 2.75625 and 5.5125. The next,
// 8.26875, lies past the buffer, so the position carried is 8.26875 - 8 = 0.26875.
TEST(ResampleLinear, InterpolatesBetweenNeighboursAndCarriesTheRemainder) {
    const std::vector<float> samples{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    ResamplerState state{2.75625, 0.0};
    const std::vector<float> out = resample_linear(state, samples);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 0.0f);
    // (b - a) * t + a with each step rounded to single precision. Interpolating in double
    // precision or with a fused multiply-add rounds once and gives 0x1.1a3d72p-1 for the third.
    EXPECT_EQ(out[1], 0x1.1a3d72p-2f) << std::hexfloat << out[1];
    EXPECT_EQ(out[2], 0x1.1a3d7p-1f) << std::hexfloat << out[2];
    EXPECT_EQ(state.position, 0x1.133333333334p-2) << std::hexfloat << state.position;
}

TEST(ResampleLinear, HoldsTheLastSampleOfTheBuffer) {
    const std::vector<float> samples{0.1f, 0.2f, 0.3f};
    ResamplerState state{3.0, 2.0};
    const std::vector<float> out = resample_linear(state, samples);
    ASSERT_EQ(out.size(), 1u);
    // Position 2 has no right-hand neighbour in a three-sample buffer, so the last sample is held.
    // The position becomes 5 - 3 = 2 again.
    EXPECT_EQ(out[0], 0.3f);
    EXPECT_EQ(state.position, 2.0);
}

TEST(ResampleLinear, PassesThroughAtOrBelow16kHzWithoutMovingThePosition) {
    const std::vector<float> samples{0.25f, -0.5f, 1.5f};
    ResamplerState state{0.5, 0.0};
    EXPECT_EQ(resample_linear(state, samples), samples);
    EXPECT_EQ(state.position, 0.0);
}

// A later device slower than the recording is brought up to the recording's rate: 8 kHz
// into a 16 kHz recording gives two samples per input sample, the last one held.
TEST(ResampleLinear, InterpolatesUpToTheRecordingsRateForALaterSlowerDevice) {
    // Positions 0, 0.5, 1, 1.5, 2 and 2.5 give 0, 0.25, 0.5, 0, -0.5 and -0.5, the last held. Then
    // 3 - 3 leaves 0.
    ResamplerState state = resampler_for(8000, 16000);
    ASSERT_EQ(state.step, 0.5);
    const std::vector<float> samples{0.0f, 0.5f, -0.5f};
    EXPECT_EQ(resample_linear(state, samples),
              (std::vector<float>{0.0f, 0.25f, 0.5f, 0.0f, -0.5f, -0.5f}));
    EXPECT_EQ(state.position, 0.0);
}

// The first device fixes the recording's rate and passes through exactly as before.
TEST(ResamplerFor, TheFirstDeviceKeepsItsOwnStep) {
    // Rates up to 16 kHz get step 1.0, which passes samples through. Faster rates get
    // resampler_step(rate) toward 16 kHz.
    for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
        EXPECT_EQ(recording_rate(rate), rate < 16000 ? rate : 16000u) << rate;
        const ResamplerState state = resampler_for(rate, recording_rate(rate));
        EXPECT_EQ(state.step, rate <= 16000 ? 1.0 : resampler_step(rate)) << rate;
        EXPECT_EQ(state.position, 0.0) << rate;
    }
}

struct DownmixCase {
    const char* name;
    std::vector<float> samples;
    std::uint64_t channel_count;
    std::vector<float> expected;
};

void PrintTo(const DownmixCase& c, std::ostream* out) {
    *out << c.name;
}

class Downmix : public testing::TestWithParam<DownmixCase> {};

// Each frame's samples are summed in order and divided by the channel count, in float.
TEST_P(Downmix, AveragesEachFrameInSinglePrecision) {
    const DownmixCase& c = GetParam();
    EXPECT_EQ(downmix_to_mono(c.samples, c.channel_count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, Downmix,
    testing::Values(DownmixCase{"stereo_cancels", {0.25f, -0.25f}, 2, {0.0f}},
                    // Summed in order then divided: not 0.6 exactly.
                    DownmixCase{
                        "six_channels", {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f}, 6, {0.59999996f}},
                    DownmixCase{"short_last_group_divides_by_full_count",
                                {0.3f, 0.6f, 0.9f, 0.9f},
                                3,
                                {((0.3f + 0.6f) + 0.9f) / 3.0f, 0.9f / 3.0f}},
                    DownmixCase{"zero_channels_copies", {0.1f, 0.2f}, 0, {0.1f, 0.2f}},
                    DownmixCase{"one_channel_copies", {0.1f, -0.2f}, 1, {0.1f, -0.2f}},
                    DownmixCase{"empty", {}, 2, {}}),
    [](const testing::TestParamInfo<DownmixCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(Downmix, SixChannelResultIsNotTheExactDecimal) {
    // Pins the rounding on its own, so that a change to a double sum or a different order shows up
    // here.
    EXPECT_NE(downmix_to_mono(std::vector<float>(6, 0.6f), 6)[0], 0.6f);
}

struct PcmCase {
    float sample;
    std::uint8_t low;
    std::uint8_t high;
};

TEST(ToPcm16Le, ScalesClampsAndWritesLowByteFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const PcmCase cases[] = {
        {0.5f, 0xFF, 0x3F},     {-0.5f, 0x01, 0xC0}, {1.0f, 0xFF, 0x7F},  {1.5f, 0xFF, 0x7F},
        {infinity, 0xFF, 0x7F}, {-1.0f, 0x01, 0x80}, {-7.0f, 0x01, 0x80}, {-infinity, 0x01, 0x80},
        {nan, 0x00, 0x00},      {-0.0f, 0x00, 0x00}, {0.0f, 0x00, 0x00},
    };
    for (const PcmCase& c : cases) {
        const AudioChunk bytes = to_pcm16_le(std::vector<float>{c.sample});
        ASSERT_EQ(bytes.size(), 2u);
        EXPECT_EQ(bytes[0], c.low) << c.sample;
        EXPECT_EQ(bytes[1], c.high) << c.sample;
    }
}

// A 16-bit mono device at 16 kHz does not come through unchanged: s becomes
// trunc(s * 32767 / 32768).
TEST(OnCaptureDataI16, SixteenBitValuesComeOutScaledBy32767Over32768) {
    const std::vector<std::int16_t> in{1, -1, 2, 100, 16384, 32767, -32768, 0};
    // 16384 * 32767 / 32768 = 16383.5, which truncates to 16383. -32768 becomes -32767, and 1 and
    // -1 both become 0.
    const std::vector<std::int16_t> expected{0, 0, 1, 99, 16383, 32766, -32767, 0};
    CaptureFixture fixture(1, 16000);
    on_capture_data_i16(fixture.state, in);
    const AudioChunk chunk = fixture.take_chunk();
    ASSERT_EQ(chunk.size(), 2 * expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Rebuilds each value low byte first. The cast to int16 brings back the sign of negative
        // values.
        const auto value = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
        EXPECT_EQ(value, expected[i]) << "input " << in[i];
    }
}

TEST(OnCaptureDataI16, MatchesTheFloatPathForTheSameSignal) {
    std::vector<std::int16_t> in(960);
    std::vector<float> as_float(960);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Spreads the inputs over the whole 16-bit range. Dividing by 32768 gives the float the
        // integer path is expected to form, so both chunks must match byte for byte. Two channels
        // at 48 kHz run the downmix and the resampler too.
        in[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
        as_float[i] = static_cast<float>(in[i]) / 32768.0f;
    }
    CaptureFixture integer(2, 48000);
    CaptureFixture floating(2, 48000);
    on_capture_data_i16(integer.state, in);
    on_capture_data_f32(floating.state, as_float);
    EXPECT_EQ(integer.take_chunk(), floating.take_chunk());
}

// At 16 kHz mono, a one-sample buffer makes a two-byte chunk. The 0.5 chunks fill the channel, so
// 1.0 is dropped. One take frees a slot for -0.5. Draining the rest of the 0.5 chunks then shows
// -0.5 next, which proves 1.0 never got in.
TEST(OnCaptureData, DropsTheChunkWhileTheChannelIsFullAndOffersAgainAfterATake) {
    CaptureFixture fixture(1, 16000);
    for (std::size_t i = 0; i < audio_channel_capacity; ++i) {
        on_capture_data_f32(fixture.state, std::vector<float>{0.5f});
    }
    on_capture_data_f32(fixture.state, std::vector<float>{1.0f});  // dropped
    EXPECT_EQ(fixture.take_chunk(), (AudioChunk{0xFF, 0x3F}));
    on_capture_data_f32(fixture.state, std::vector<float>{-0.5f});
    for (std::size_t i = 1; i < audio_channel_capacity; ++i) fixture.take_chunk();
    EXPECT_EQ(fixture.take_chunk(), (AudioChunk{0x01, 0xC0}));
    EXPECT_EQ(fixture.receiver.try_receive().status, ReceiveStatus::Empty);
}

TEST(OnCaptureData, GoesOnQuietlyWhenTheReceiverIsGone) {
    CaptureFixture fixture(2, 48000);
    // With the receiver released, sends cannot be delivered, but each call must still return and
    // update the state.
    fixture.receiver.release();
    const std::vector<float> samples(960, 0.25f);
    on_capture_data_f32(fixture.state, samples);
    on_capture_data_f32(fixture.state, samples);
    // Each 960-sample stereo buffer holds 480 frames at step 3.0, so the position ends at 0 after
    // each call, as in stereo_48k.
    EXPECT_EQ(fixture.state.resampler.position, 0.0);
}

// Points standard error at a pipe for the length of a test.
class StderrPipe {
public:
    // Saves a duplicate of stderr, then points descriptor 2 at the pipe's write end. Closing the
    // original write end leaves descriptor 2 as the only writer.
    StderrPipe() {
        EXPECT_EQ(::pipe(m_pipe), 0);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_pipe[1], STDERR_FILENO);
        ::close(m_pipe[1]);
    }
    // Restores stderr, then closes the saved copy and the read end if close_reader has not already
    // closed it.
    ~StderrPipe() {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        if (m_pipe[0] >= 0) ::close(m_pipe[0]);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // Reading only ends once no write end remains open. Restoring stderr first makes read return 0
    // at the end instead of blocking.
    std::string read_all() {
        ::dup2(m_saved, STDERR_FILENO);  // closes the last write end
        std::string text;
        char buffer[256];
        ssize_t got;
        while ((got = ::read(m_pipe[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    // Setting -1 keeps the destructor from closing the same descriptor a second time.
    void close_reader() {
        ::close(m_pipe[0]);
        m_pipe[0] = -1;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
};

TEST(OnCaptureError, WritesOneLineToStandardError) {
    StderrPipe pipe;
    on_capture_error("A backend-specific error has occurred: boom");
    // The exact text, the fixed prefix plus the message plus one newline, all in one line.
    EXPECT_EQ(pipe.read_all(), "麦克风采集错误: A backend-specific error has occurred: boom\n");
}

TEST(OnCaptureError, SurvivesAStandardErrorPipeWithoutReader) {
    StderrPipe pipe;
    // With the read end closed, any write to the pipe has no reader.
    pipe.close_reader();
    on_capture_error("gone");  // would end the process through SIGPIPE if unguarded
    SUCCEED();
}

}  // namespace
}  // namespace recording
