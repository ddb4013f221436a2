#include "recording/session/trust_roots.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using recording::session::TrustRoots;

TEST(TrustRoots, BuiltInRootsAreParsedOnceAndShared) {
    const TrustRoots copy = recording::session::builtin_trust_roots();
    const auto first = recording::session::builtin_trust_roots().store();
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

}  // namespace
