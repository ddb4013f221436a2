#include "shell/cross_origin.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

struct PatternCase {
    const char* name;
    const char* base_address;
    const char* pattern;  // nullptr: no pattern
};

class CrossOriginPattern : public testing::TestWithParam<PatternCase> {};

TEST_P(CrossOriginPattern, CoversTheBaseAddressAndWhatLiesBelowIt) {
    const PatternCase& c = GetParam();
    const auto pattern = cross_origin_pattern(c.base_address);
    if (!c.pattern) {
        // The message, and so *pattern, is evaluated only when this check fails, which is exactly
        // when a pattern exists.
        EXPECT_FALSE(pattern.has_value()) << *pattern;
    } else {
        ASSERT_TRUE(pattern.has_value());
        EXPECT_EQ(*pattern, c.pattern);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BaseAddresses, CrossOriginPattern,
    testing::Values(
        PatternCase{"DevelopmentAddress", "http://127.0.0.1:18080/api/v1",
                    "http://127.0.0.1/api/v1/*"},
        PatternCase{"ProductionPlaceholder", "https://clinic.example.invalid/api/v1",
                    "https://clinic.example.invalid/api/v1/*"},
        PatternCase{"PortAndTrailingSlash", "https://host:8443/api/v1/", "https://host/api/v1/*"},
        PatternCase{"QueryAndFragment", "https://host/api/v1?x=1#top", "https://host/api/v1/*"},
        PatternCase{"NoPath", "https://host", "https://host/*"},
        PatternCase{"WebSocketScheme", "ws://host/api/v1", nullptr},
        PatternCase{"PageScheme", "app://localhost/", nullptr},
        PatternCase{"NoScheme", "host/api/v1", nullptr},
        PatternCase{"NoHost", "https:///api/v1", nullptr}, PatternCase{"Empty", "", nullptr}),
    [](const testing::TestParamInfo<PatternCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace shell
