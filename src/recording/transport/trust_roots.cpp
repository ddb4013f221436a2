/*
 * Turns PEM text, and optionally the system's certificate store, into an OpenSSL X509_STORE that
 * is built once per TrustRoots and then shared. The parse runs under a once_flag on the first call
 * to store(). Its result, either the store or the error, is kept and returned to every later
 * caller, and the PEM text is freed afterwards. Copies share the Parsed state through a shared
 * pointer.
 */
#include "recording/transport/trust_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <optional>
#include <utility>

namespace recording::transport {

namespace {

// Takes the reason of the last queued OpenSSL error and clears the queue so no stale error leaks
// into a later TLS call; with an empty queue the text falls back to "unreadable trust roots".
support::Error tls_error() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return support::make_error(std::string("TLS error: ") +
                               (reason ? reason : "unreadable trust roots"));
}

support::Result<std::shared_ptr<X509_STORE>> parse_certificates(const std::string& pem) {
    // Empty text trusts nothing: the result is a null store, not an error.
    if (pem.empty()) return std::shared_ptr<X509_STORE>();
    ERR_clear_error();
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> input(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!store || !input) return tls_error();
    // added becomes true only after the first certificate is stored, so text holding no
    // certificate fails on its first read instead of giving an empty store.
    for (bool added = false;; added = true) {
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(
            PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr), X509_free);
        if (!certificate) {
            // Running out of certificates after at least one is the normal end of the text.
            const unsigned long code = ERR_peek_last_error();
            if (added && ERR_GET_LIB(code) == ERR_LIB_PEM &&
                ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return store;
            }
            return tls_error();
        }
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) return tls_error();
    }
}

support::Result<std::shared_ptr<X509_STORE>> load_store(
    const std::string& pem, const std::optional<SystemCertificateStore>& system) {
    auto parsed = parse_certificates(pem);
    if (!parsed || !system) return parsed;
    std::shared_ptr<X509_STORE> store = std::move(parsed).value();
    // With empty text and a system store, a fresh store is made to hold the system's certificates
    // alone.
    if (!store) store.reset(X509_STORE_new(), X509_STORE_free);
    if (!store) return tls_error();
    add_system_certificates(store.get(), *system);
    return store;
}

}  // namespace

struct TrustRoots::Parsed {
    std::string pem;
    std::optional<SystemCertificateStore> system;
    std::once_flag once;
    std::optional<support::Result<std::shared_ptr<X509_STORE>>> store;
};

TrustRoots::TrustRoots(std::string pem) : m_parsed(std::make_shared<Parsed>()) {
    m_parsed->pem = std::move(pem);
}

TrustRoots::TrustRoots(std::string pem, SystemCertificateStore system)
    : TrustRoots(std::move(pem)) {
    m_parsed->system = std::move(system);
}

support::Result<std::shared_ptr<X509_STORE>> TrustRoots::store() const {
    // A default-constructed TrustRoots has no Parsed state and trusts nothing.
    if (!m_parsed) return std::shared_ptr<X509_STORE>();
    std::call_once(m_parsed->once, [parsed = m_parsed.get()] {
        parsed->store.emplace(load_store(parsed->pem, parsed->system));
        // The text is no longer needed once it is parsed.
        std::string().swap(parsed->pem);
    });
    return *m_parsed->store;
}

const TrustRoots& builtin_trust_roots() {
    static const TrustRoots roots(builtin_root_certificates());
    return roots;
}

const TrustRoots& builtin_and_system_trust_roots() {
    static const TrustRoots roots(builtin_root_certificates(), system_certificate_store());
    return roots;
}

}  // namespace recording::transport
