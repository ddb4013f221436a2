#pragma once

#include <string>

struct x509_store_st;

namespace recording::transport {

// Where the system keeps the certificates it trusts: a PEM bundle and a directory of
// certificates under their hashed names. Either may be empty or missing.
struct SystemCertificateStore {
    std::string file;
    std::string directory;
};

// OpenSSL's default verify paths, or the SSL_CERT_FILE and SSL_CERT_DIR that override them.
// On Debian the file is the bundle that update-ca-certificates writes.
SystemCertificateStore system_certificate_store();

// Adds the system's certificates to the store. A machine without a store, or a store that
// cannot be read, adds nothing: what the store already trusts stays trusted.
void add_system_certificates(x509_store_st* store, const SystemCertificateStore& system);

}  // namespace recording::transport
