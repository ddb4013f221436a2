#include "recording/recording_types.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace recording {
namespace {

struct OutcomeCase {
    const char* name;
    RecordingOutcome outcome;
    const char* json;
};

class RecordingOutcomeJson : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RecordingOutcomeJson, IsCompactWithKeysInOrder) {
    EXPECT_EQ(to_json(GetParam().outcome), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RecordingOutcomeJson,
    testing::Values(
        OutcomeCase{
            "saved_with_id",
            {true, 42, std::nullopt},
            R"({"recording_saved":true,"recording_id":42,"error":null,"kept_locally":false})"},
        OutcomeCase{
            "not_saved",
            {false, std::nullopt, std::nullopt},
            R"({"recording_saved":false,"recording_id":null,"error":null,"kept_locally":false})"},
        OutcomeCase{
            "id_zero",
            {true, 0, std::nullopt},
            R"({"recording_saved":true,"recording_id":0,"error":null,"kept_locally":false})"},
        OutcomeCase{
            "id_u64_max",
            {true, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
            R"({"recording_saved":true,"recording_id":18446744073709551615,"error":null,"kept_locally":false})"},
        OutcomeCase{
            "error_escaped",
            {false, std::nullopt, std::string("say \"no\"\nback\\slash\x01")},
            R"({"recording_saved":false,"recording_id":null,"error":"say \"no\"\nback\\slash\u0001","kept_locally":false})"},
        OutcomeCase{
            "error_utf8",
            {false, std::nullopt, std::string("录音超时")},
            R"({"recording_saved":false,"recording_id":null,"error":"录音超时","kept_locally":false})"},
        OutcomeCase{
            "kept_locally",
            {false, std::nullopt, std::string("网络中断"), true},
            R"({"recording_saved":false,"recording_id":null,"error":"网络中断","kept_locally":true})"}),
    [](const testing::TestParamInfo<OutcomeCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace recording
