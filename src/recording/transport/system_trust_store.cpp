#include "recording/transport/system_trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

namespace recording::transport {

namespace {

std::string from_environment_or(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value ? value : fallback;
}

}  // namespace

SystemCertificateStore system_certificate_store() {
    return {from_environment_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
            from_environment_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

void add_system_certificates(X509_STORE* store, const SystemCertificateStore& system) {
    std::error_code ignored;
    if (!system.file.empty() && std::filesystem::is_regular_file(system.file, ignored))
        X509_STORE_load_file(store, system.file.c_str());
    // The directory is looked up lazily, by the hash of the issuer being checked.
    if (!system.directory.empty() && std::filesystem::is_directory(system.directory, ignored))
        X509_STORE_load_path(store, system.directory.c_str());
    // A broken entry in the system's store leaves the rest usable; its error must not stay
    // queued for the next TLS call to misreport.
    ERR_clear_error();
}

}  // namespace recording::transport
