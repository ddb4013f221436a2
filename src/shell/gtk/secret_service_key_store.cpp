/*
 * Reads and stores the journal's master key in the desktop keyring through libsecret, under a
 * fixed schema whose one attribute marks the item as the journal key. The key is kept as base64
 * text: keep() encodes it, and find() decodes it and wipes the decoded bytes. Each keyring call
 * runs through answer_within on a detached thread with a time limit, so a hanging keyring gives an
 * error instead of a stalled caller. make_desktop_key_store puts this keyring place and a key file
 * named journal.key in the data directory together in a PreferredKeyStore.
 */
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "recording/journal/key_file.hpp"
#include "shell/desktop_key_store.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace shell {

namespace {

using recording::journal::MasterKey;

const SecretSchema& journal_key_schema() {
    // A function-local static is built once and keeps one address, and both lookup and store use
    // it, so the two always name the same schema. The attribute list ends with an entry whose name
    // is null.
    static const SecretSchema schema = {
        "com.tessam.recorder.JournalKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return schema;
}

constexpr const char* purpose_attribute = "purpose";
constexpr const char* purpose_value = "journal-key";
constexpr const char* item_label = "Tessam recorder journal key";

// A secret text from libsecret, wiped when freed.
struct SecretTextDeleter {
    void operator()(char* text) const { secret_password_free(text); }
};
using SecretText = std::unique_ptr<char, SecretTextDeleter>;

// Takes ownership of `raw_error`, which may be null, so it is freed here. With what "X" and
// message "m" the result is "X：m"; with no error it is just "X".
std::string error_text(const char* what, GError* raw_error) {
    const gtk::GErrorPtr error(raw_error);
    return std::string(what) + (error ? std::string("：") + error->message : std::string());
}

// Runs `call` on a worker of its own and waits for it at most `patience`. A late call is
// cancelled and abandoned: its answer, when it comes, is dropped, so no caller waits on a
// keyring that hangs.
template <typename T>
support::Result<T> answer_within(std::chrono::milliseconds patience,
                                 std::function<support::Result<T>(GCancellable*)> call) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<support::Result<T>> answer;
        gtk::GObjectPtr<GCancellable> cancellable =
            gtk::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    };
    // Held through a shared_ptr so that the detached worker keeps the mutex, the answer slot and
    // the cancellable alive after a timed-out caller has returned.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, call = std::move(call)] {
        auto answer = call(shared->cancellable.get());
        const std::lock_guard lock(shared->mutex);
        shared->answer.emplace(std::move(answer));
        shared->answered.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The predicate covers spurious wakeups and an answer stored before the wait began. A false
    // result means the time ran out with no answer.
    if (!shared->answered.wait_for(lock, patience, [&] { return shared->answer.has_value(); })) {
        // Asks the pending libsecret call to give up. Whatever the worker still stores goes into
        // shared state that no one reads.
        g_cancellable_cancel(shared->cancellable.get());
        return support::make_error("密钥环没有及时应答");
    }
    return std::move(*shared->answer);
}

class SecretServiceKeyPlace final : public recording::journal::KeyPlace {
public:
    explicit SecretServiceKeyPlace(std::chrono::milliseconds patience) : m_patience(patience) {}

    support::Result<std::optional<MasterKey>> find() override {
        return answer_within<std::optional<MasterKey>>(
            m_patience, [](GCancellable* cancellable) -> support::Result<std::optional<MasterKey>> {
                GError* raw_error = nullptr;
                // The attribute name and value pair is passed as varargs closed by nullptr, and
                // must match what keep() stores.
                const SecretText stored(
                    secret_password_lookup_sync(&journal_key_schema(), cancellable, &raw_error,
                                                purpose_attribute, purpose_value, nullptr));
                // The error is checked before the null result, so an item that simply does not
                // exist yields an empty optional, not an error.
                if (raw_error) return support::make_error(error_text("密钥环无法读取", raw_error));
                if (!stored) return std::optional<MasterKey>();
                gsize size = 0;
                // Sets `size` to the decoded length. Whether that length makes a valid key is left
                // to MasterKey::from_bytes.
                guchar* decoded = g_base64_decode(stored.get(), &size);
                auto key = MasterKey::from_bytes(std::span(decoded, size));
                // The decoded copy is wiped whether or not it formed a valid key.
                OPENSSL_cleanse(decoded, size);
                g_free(decoded);
                if (!key) return support::make_error("密钥环中的密钥已损坏");
                return std::optional<MasterKey>(std::move(key).value());
            });
    }

    support::Status keep(const MasterKey& key) override {
        const auto bytes = key.bytes();
        // Shared so the lambda, copied into std::function and possibly outliving keep() on a late
        // worker, still owns the text. The last owner frees it through secret_password_free.
        auto encoded = std::make_shared<SecretText>(g_base64_encode(bytes.data(), bytes.size()));
        auto kept = answer_within<bool>(
            m_patience, [encoded](GCancellable* cancellable) -> support::Result<bool> {
                GError* raw_error = nullptr;
                const gboolean stored = secret_password_store_sync(
                    &journal_key_schema(), SECRET_COLLECTION_DEFAULT, item_label, encoded->get(),
                    cancellable, &raw_error, purpose_attribute, purpose_value, nullptr);
                // A false return or a set error both count as failure. error_text copes with a
                // null error and gives just the first text.
                if (!stored || raw_error)
                    return support::make_error(error_text("密钥无法存入密钥环", raw_error));
                return true;
            });
        // The bool only carries success through answer_within; the error alone is passed on.
        if (!kept) return kept.error();
        return support::Status::success();
    }

private:
    // Time limit applied to each single keyring call, lookup or store.
    std::chrono::milliseconds m_patience;
};

}  // namespace

std::unique_ptr<recording::journal::KeyPlace> make_secret_service_key_place(
    std::chrono::milliseconds patience) {
    return std::make_unique<SecretServiceKeyPlace>(patience);
}

std::unique_ptr<recording::journal::KeyStore> make_desktop_key_store(
    const std::filesystem::path& data_dir) {
    return std::make_unique<recording::journal::PreferredKeyStore>(
        make_secret_service_key_place(), recording::journal::KeyFile(data_dir / "journal.key"));
}

}  // namespace shell
