/*
 * Connects to a WebSocket address and follows redirects. connect_websocket makes one key and one
 * request, then calls attempt for each target with the stream type its address asks for. attempt
 * reports a redirect through its out parameter, and the loop parses the new location and tries
 * again.
 */
#include "recording/websocket/websocket_client.hpp"

#include <optional>

#include "recording/websocket/client_connection.hpp"
#include "recording/websocket/opening_handshake.hpp"
#include "recording/websocket/ws_address.hpp"

namespace recording::websocket {

namespace {

// Counts redirects followed, not attempts. Up to four connections are opened, and a fourth
// redirect fails with that redirect's status text.
constexpr int max_redirects = 3;

// One connection attempt: an open connection, a redirect to follow, or the failure.
template <class Stream>
support::Result<std::unique_ptr<WebSocketConnection>> attempt(
    const WsAddress& address, const UpgradeRequest& request, const std::string& key,
    const transport::TrustRoots& trust_roots, const ClientLimits& limits,
    const std::vector<transport::ProxyAddress>& proxies, std::optional<Redirect>& redirect) {
    std::shared_ptr<X509_STORE> roots;
    // Only the TLS stream needs trust roots; for plain TCP, roots stays empty and a null store is
    // passed.
    if constexpr (ClientConnection<Stream>::uses_tls) {
        auto store = trust_roots.store();
        if (!store) return store.error();
        roots = std::move(store).value();
    }
    auto connection = std::make_unique<ClientConnection<Stream>>(roots.get(), limits);
    HandshakeOutcome outcome = connection->open(address, request, key, proxies);
    if (auto* error = std::get_if<support::Error>(&outcome)) return *error;
    if (auto* next = std::get_if<Redirect>(&outcome)) {
        redirect = std::move(*next);
        // This empty error only marks the result as failed; the caller checks redirect first and
        // never shows it.
        return support::make_error(std::string());
    }
    return std::unique_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace

support::Result<std::unique_ptr<WebSocketConnection>> connect_websocket(
    std::string_view url, const transport::TrustRoots& trust_roots, const ClientLimits& limits,
    const std::vector<transport::ProxyAddress>& proxies) {
    auto parsed = parse_ws_address(url);
    if (!parsed) return parsed.error();
    WsAddress address = std::move(parsed).value();
    const std::string key = make_websocket_key();
    const auto request = make_upgrade_request(address, key);

    for (int redirects = 0;; ++redirects) {
        // Each target gets a copy of the first request with only its target changed, so the key
        // stays the one check_answer compares against.
        auto target_request = request;
        target_request.target(address.target);
        std::optional<Redirect> redirect;
        auto connection =
            address.transport == Transport::Tls
                ? attempt<transport::TlsStream>(address, target_request, key, trust_roots, limits,
                                                proxies, redirect)
                : attempt<transport::TcpStream>(address, target_request, key, trust_roots, limits,
                                                proxies, redirect);
        if (!redirect) return connection;
        if (redirects == max_redirects)
            return support::make_error("HTTP error: " + redirect->status);
        auto next = parse_ws_address(redirect->location);
        if (!next) return next.error();
        address = std::move(next).value();
    }
}

}  // namespace recording::websocket
