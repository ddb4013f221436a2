/*
 * Checks how TrustRoots builds an X509 store from certificate text and an optional system store
 * file and directory. The built-in set is parsed once and shared by every copy. No text gives a
 * null store that trusts nothing, and text without a usable certificate fails with a "TLS error: "
 * message. A system store adds its certificates to those of the text, each counted once.
 */
#include "recording/transport/trust_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using recording::transport::TrustRoots;

// EXPECT_EQ compares the store pointers themselves, so equal values from a copy and from a fresh
// call mean a single parsed store.
TEST(TrustRoots, BuiltInRootsAreParsedOnceAndShared) {
    const TrustRoots copy = recording::transport::builtin_trust_roots();
    const auto first = recording::transport::builtin_trust_roots().store();
    const auto second = copy.store();
    ASSERT_TRUE(first.ok()) << first.error_text();
    ASSERT_TRUE(second.ok()) << second.error_text();
    EXPECT_NE(first.value(), nullptr);
    EXPECT_EQ(first.value(), second.value());
}

TEST(TrustRoots, TextWithoutCertificatesIsATlsErrorAndNoTextTrustsNothing) {
    const auto nothing = TrustRoots().store();
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(nothing.value(), nullptr);
    const auto empty = TrustRoots(std::string()).store();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), nullptr);

    for (const char* text :
         {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        const auto store = TrustRoots(text).store();
        ASSERT_FALSE(store.ok()) << text;
        EXPECT_TRUE(store.error_text().starts_with("TLS error: ")) << store.error_text();
    }
}

// Returns -1 for a failed or null store, so a store that trusts nothing is kept apart from a real
// count; otherwise it counts every object the store holds.
int certificate_count(const TrustRoots& roots) {
    const auto store = roots.store();
    if (!store.ok() || !store.value()) return -1;
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.value().get()));
}

// One certificate of the built-in set, written where a system store would be.
class SystemStoreFile {
public:
    SystemStoreFile() {
        // Keeps the text up to and including the first END marker, so the file holds exactly the
        // first certificate of the built-in set.
        const std::string all = recording::transport::builtin_root_certificates();
        const std::string end = "-----END CERTIFICATE-----";
        std::ofstream(m_path) << all.substr(0, all.find(end) + end.size()) << "\n";
    }
    ~SystemStoreFile() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path = testing::TempDir() + "system-store.pem";
};

TEST(TrustRoots, TheSystemsStoreAddsToTheTextAndAMissingOneTakesNothingAway) {
    const int builtin = certificate_count(recording::transport::builtin_trust_roots());
    // With more than one built-in root, the file's single certificate is a strict subset, so the
    // duplicate check below means something.
    ASSERT_GT(builtin, 1);
    const SystemStoreFile file;
    using recording::transport::SystemCertificateStore;

    EXPECT_EQ(certificate_count(TrustRoots("", SystemCertificateStore{file.path(), ""})), 1);
    EXPECT_EQ(certificate_count(
                  TrustRoots(recording::transport::builtin_root_certificates(),
                             SystemCertificateStore{"/nonexistent/ca.crt", "/nonexistent/certs"})),
              builtin);
    // A certificate in both places counts once and breaks nothing.
    EXPECT_EQ(certificate_count(TrustRoots(recording::transport::builtin_root_certificates(),
                                           SystemCertificateStore{file.path(), ""})),
              builtin);
}

}  // namespace
