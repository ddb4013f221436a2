#pragma once

#include <memory>
#include <string>

#include "support/result.hpp"

struct x509_store_st;

namespace recording::session {

// Root certificates trusted for "wss". The PEM text is read once, by the first secure
// connection that needs it, and the parsed store is then shared by every later connection;
// a "ws" session never reads it. Copies share one store. Thread-safe.
class TrustRoots {
public:
    // Trusts nothing.
    TrustRoots() = default;
    explicit TrustRoots(std::string pem);

    // The parsed certificates, null when nothing is trusted, or the "TLS error: ..." of text
    // that holds no certificate or a broken one.
    support::Result<std::shared_ptr<x509_store_st>> store() const;

private:
    struct Parsed;
    std::shared_ptr<Parsed> m_parsed;
};

// The public root certificates built into the program, taken from the Mozilla set at build
// time. The system's certificate store is never consulted.
const TrustRoots& builtin_trust_roots();

}  // namespace recording::session
