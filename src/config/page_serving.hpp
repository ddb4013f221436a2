#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/page_files.hpp"

namespace config {

// What the shell answers a request for a page file with. No content-security policy and no
// extra headers go with it.
struct PageResponse {
    std::vector<std::uint8_t> body;
    std::string mime_type;
};

// The key a request path is looked up by first: query and fragment dropped, one trailing "/"
// dropped, percent-decoded, parts joined by "/" behind a leading "/"; the empty path is
// "/index.html". Invalid escapes stay as they are.
std::string page_key_for_request(std::string_view request_path);

// Serves a request path from the page files: the exact key, then with ".html", then with
// "/index.html", then "/index.html" itself. Nothing only when the start document is missing
// too. Only the in-memory table is consulted, whatever the path decodes to.
std::optional<PageResponse> serve_page_request(const PageFiles& files,
                                               std::string_view request_path);

// The type a served file is sent with: "text/html" for content that opens like an HTML
// document (except for ".svg" files), otherwise by the key's extension.
std::string page_mime_type(std::string_view key, std::span<const std::uint8_t> body);

}  // namespace config
