#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/invocation.hpp"
#include "support/result.hpp"

namespace shell {

// Readers of one key of a call's argument object. Each failure is the full rejection text
// the page receives: "invalid args `{key}` for command `{command}`: {reason}".
support::Result<double> read_f64(const Invocation& invocation, std::string_view key);
support::Result<std::uint64_t> read_u64(const Invocation& invocation, std::string_view key);
support::Result<std::string> read_string(const Invocation& invocation, std::string_view key);

}  // namespace shell
