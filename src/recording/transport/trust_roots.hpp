#pragma once

#include <memory>
#include <optional>
#include <string>

#include "recording/transport/system_trust_store.hpp"
#include "support/result.hpp"

struct x509_store_st;

namespace recording::transport {

// Root certificates trusted for "wss". The PEM text is read once, by the first secure
// connection that needs it, and the parsed store is then shared by every later connection;
// a "ws" session never reads it. Copies share one store. Thread-safe.
class TrustRoots {
public:
    // Trusts nothing.
    TrustRoots() = default;
    explicit TrustRoots(std::string pem);
    // The certificates of the text and those of the system's store.
    TrustRoots(std::string pem, SystemCertificateStore system);

    // The parsed certificates, null when nothing is trusted, or the "TLS error: ..." of text
    // that holds no certificate or a broken one.
    support::Result<std::shared_ptr<x509_store_st>> store() const;

private:
    struct Parsed;
    std::shared_ptr<Parsed> m_parsed;
};

// The public root certificates built into the program, taken from the Mozilla set at build
// time, as PEM text.
std::string builtin_root_certificates();

// The built-in roots alone.
const TrustRoots& builtin_trust_roots();

// The built-in roots and the system's certificate store, read once for the whole process:
// an authority that an administrator installed counts for the session as for the web view.
const TrustRoots& builtin_and_system_trust_roots();

}  // namespace recording::transport
