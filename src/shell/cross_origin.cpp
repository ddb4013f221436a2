#include "shell/cross_origin.hpp"

namespace shell {

std::optional<std::string> cross_origin_pattern(std::string_view base_address) {
    const std::size_t scheme_end = base_address.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = base_address.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return std::nullopt;

    std::string_view rest = base_address.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t path_start = rest.find('/');
    const std::string_view authority = rest.substr(0, path_start);
    std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (host.empty()) return std::nullopt;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);

    std::string pattern(scheme);
    pattern.append("://").append(host).append(path).append("/*");
    return pattern;
}

}  // namespace shell
