#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace config {

// A version under Semantic Versioning 2.0.0. Empty texts mean no pre-release part and no
// build metadata.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;

    bool operator==(const SemanticVersion&) const = default;
};

support::Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace config
