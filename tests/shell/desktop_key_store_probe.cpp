// Asks the desktop key store for the journals' key once and prints its SHA-256 (never the key)
// and how long the answer took, for desktop_key_store_test.py.
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "shell/desktop_key_store.hpp"

int main(int argument_count, char** arguments) {
    if (argument_count != 2) {
        std::fprintf(stderr, "usage: %s DATA_DIR\n", arguments[0]);
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    auto key = shell::make_desktop_key_store(arguments[1])->load_or_create();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error_text().c_str());
        return 1;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key.value().bytes().data(), key.value().bytes().size(), digest);
    std::printf("{\"fingerprint\": \"");
    for (const unsigned char byte : digest) std::printf("%02x", byte);
    std::printf("\", \"elapsed_ms\": %lld}\n", static_cast<long long>(elapsed.count()));
    return 0;
}
