#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The web view's pattern for everything below a service's base address, e.g.
// "http://127.0.0.1:18080/api/v1" -> "http://127.0.0.1/api/v1/*". The web view's patterns
// take no port, so the pattern covers the host on every port. Nothing for an address that
// is not an absolute http or https address with a host.
std::optional<std::string> cross_origin_pattern(std::string_view base_address);

}  // namespace shell
