// Asks the desktop key store for the journals' keys once and prints the sealing key's SHA-256
// (never a key), how long the answer took, and the ids of the journals in DATA_DIR/recordings
// that the keys open, for desktop_key_store_test.py. With --seal-journal it first seals a new
// journal there with the sealing key, as a recording would, and prints its id.
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "recording/journal/journal_file.hpp"
#include "recording/journal/recordings_folder.hpp"
#include "shell/desktop_key_store.hpp"

namespace journal = recording::journal;

namespace {

support::Result<std::string> seal_journal(const journal::RecordingsFolder& folder,
                                          const journal::MasterKey& key) {
    auto id = journal::make_journal_id();
    if (!id) return id.error();
    auto path = folder.path_for(id.value());
    if (!path) return path.error();
    journal::StartInfo start;
    start.id = id.value();
    start.api_base = "https://clinic.example.invalid/api/v1";
    start.employee_id = 42;
    start.started_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    start.client_request_id = "2f1c7a5e-3d43-4c1e-9b1a-0c7e5d1f2a3b";
    auto writer = journal::JournalWriter::create(path.value(), key, start);
    if (!writer) return writer.error();
    if (auto appended = writer.value().append_audio(std::vector<std::uint8_t>(320, 1)); !appended)
        return appended.error();
    if (auto closed = writer.value().close(); !closed) return closed.error();
    return id;
}

}  // namespace

int main(int argument_count, char** arguments) {
    const bool seal = argument_count == 3 && std::string(arguments[2]) == "--seal-journal";
    if (argument_count != 2 && !seal) {
        std::fprintf(stderr, "usage: %s DATA_DIR [--seal-journal]\n", arguments[0]);
        return 2;
    }
    const std::filesystem::path data_dir = arguments[1];
    const auto started = std::chrono::steady_clock::now();
    auto keys = shell::make_desktop_key_store(data_dir)->load_or_create_keys();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!keys) {
        std::fprintf(stderr, "%s\n", keys.error_text().c_str());
        return 1;
    }
    const journal::RecordingsFolder folder(data_dir / "recordings");
    std::string sealed;
    if (seal) {
        auto prepared = folder.prepare();
        auto id = prepared ? seal_journal(folder, keys.value().sealing())
                           : support::Result<std::string>(prepared.error());
        if (!id) {
            std::fprintf(stderr, "%s\n", id.error_text().c_str());
            return 1;
        }
        sealed = id.value();
    }
    std::vector<std::string> listed;
    if (std::filesystem::exists(folder.folder())) {
        auto journals = folder.list(keys.value());
        if (!journals) {
            std::fprintf(stderr, "%s\n", journals.error_text().c_str());
            return 1;
        }
        for (const auto& journal : journals.value()) listed.push_back(journal.id);
    }

    unsigned char digest[SHA256_DIGEST_LENGTH];
    const auto sealing = keys.value().sealing().bytes();
    SHA256(sealing.data(), sealing.size(), digest);
    std::printf("{\"fingerprint\": \"");
    for (const unsigned char byte : digest) std::printf("%02x", byte);
    std::printf("\", \"elapsed_ms\": %lld, \"sealed\": \"%s\", \"listed\": [",
                static_cast<long long>(elapsed.count()), sealed.c_str());
    for (std::size_t index = 0; index < listed.size(); ++index)
        std::printf("%s\"%s\"", index == 0 ? "" : ", ", listed[index].c_str());
    std::printf("]}\n");
    return 0;
}
