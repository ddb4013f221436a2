#pragma once

#include <cstdint>
#include <string>

namespace recording::transport {

// Where the service is, as the transport needs it.
struct ServiceEndpoint {
    std::string host;  // For resolution and certificate checks: no brackets.
    std::uint16_t port = 0;
    bool host_is_ip_literal = false;  // TLS checks the certificate against the address.
    // How the address appears in a failure text; it never holds the login token.
    std::string shown;
};

}  // namespace recording::transport
