#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording/capture/capture_activity.hpp"
#include "support/result.hpp"

namespace recording::kept {

// Who is logged in, and to which service: later uploads run only for this account.
struct Account {
    std::string api_base;
    std::int64_t employee_id = 0;

    bool operator==(const Account&) const = default;
};

// What the queue knows of one kept recording, from its journal's first record.
struct KeptRecording {
    std::string id;
    Account account;
    std::int64_t started_at_ms = 0;
    std::uint64_t duration_seconds = 0;
    std::string client_request_id;
};

enum class KeptState { Waiting, Uploading, Failed };

// One line of the page's list.
struct KeptView {
    KeptRecording recording;
    KeptState state = KeptState::Waiting;
    int progress = 0;    // 0-100 while uploading
    std::string reason;  // why the last attempt failed, while failed
    bool due = false;    // the page is to create a session for it now
};

// How a later upload ended.
enum class UploadEnding { Confirmed, Failed };

// Whether an upload was asked for by the clinician ("立即上传") or offered as due.
enum class UploadRequest { Due, Now };

// The waits after a recording's first, second, ... failed attempt; the last one repeats.
inline constexpr std::chrono::seconds retry_waits[] = {
    std::chrono::seconds(30), std::chrono::minutes(1), std::chrono::minutes(2),
    std::chrono::minutes(5), std::chrono::minutes(10)};
// How often the queue looks again while any recording is kept.
inline constexpr std::chrono::seconds queue_check_interval{30};

// The later uploads' schedule. Oldest first, one at a time, never while a recording runs, and
// only for the logged-in account; after a failure a recording waits longer before its next
// try. It decides only: the caller runs the uploads and tells it how they went. Time comes
// from `clock`, so tests drive it by hand. Not thread-safe: the event loop owns it.
class UploadQueue {
public:
    explicit UploadQueue(MonotonicClock clock);

    // The recordings found in the folder. Recordings already known keep their attempts;
    // those no longer listed are forgotten.
    void set_recordings(std::vector<KeptRecording> recordings);
    // A recording kept just now (its live upload did not finish).
    void add(KeptRecording recording);
    // Gone: confirmed, or deleted by the clinician.
    void remove(const std::string& id);
    bool contains(const std::string& id) const;
    bool empty() const { return m_entries.empty(); }

    void set_account(std::optional<Account> account);
    // A recording starts or ends: no later upload may start meanwhile.
    void set_recording_running(bool running);

    // The recording the page should create a session for now, if any.
    std::optional<std::string> due() const;
    // The current account's kept recordings, oldest first.
    std::vector<KeptView> view() const;

    // An upload of `id` starts. Refused while a recording runs, while another upload runs,
    // or for a recording of another account. A clinician's request starts afresh: the
    // waits after earlier failures no longer hold.
    support::Status begin(const std::string& id, UploadRequest request);
    void progress(const std::string& id, int percent);
    // Confirmed: the recording leaves the queue (the caller deletes its journal). Failed: it
    // stays with `reason`, and its next try waits.
    void end(const std::string& id, UploadEnding ending, const std::string& reason);
    // The page could not create the session: a failed attempt with that reason.
    void creation_failed(const std::string& id, const std::string& reason);
    // The upload under way is called off without counting as a try (a recording starts).
    void call_off(const std::string& id);

    std::optional<std::string> uploading() const;

private:
    struct Entry {
        KeptRecording recording;
        KeptState state = KeptState::Waiting;
        int progress = 0;
        std::string reason;
        int failures = 0;
        MonotonicNanoseconds next_try = never;
    };

    Entry* find(const std::string& id);
    const Entry* find(const std::string& id) const;
    bool belongs_to_account(const Entry& entry) const;
    void fail(Entry& entry, const std::string& reason);
    void sort();

    MonotonicClock m_clock;
    std::vector<Entry> m_entries;  // oldest first
    std::optional<Account> m_account;
    bool m_recording_running = false;
};

}  // namespace recording::kept
