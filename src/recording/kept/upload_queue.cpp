/*
 * Keeps later uploads as a vector of entries sorted by start time. Each entry carries its state,
 * progress, failure count and the earliest monotonic time of its next try. due and view scan the
 * vector for the current account. begin, progress, end, creation_failed and call_off move one
 * entry between Waiting, Uploading and Failed, and fail sets its wait from retry_waits. Only begin
 * marks an entry Uploading, and it refuses while uploading() finds one, so a single entry uploads
 * at a time.
 */
#include "recording/kept/upload_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace recording::kept {
namespace {

// Failures count from 1: one gives 30 s, two gives 1 min, and six or more stay at 10 min. A count
// of 0 clamps to the first wait. The wait is returned in nanoseconds to match the clock.
MonotonicNanoseconds wait_after(int failures) {
    const auto last = static_cast<int>(std::size(retry_waits)) - 1;
    const auto wait = retry_waits[std::clamp(failures - 1, 0, last)];
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
}

}  // namespace

UploadQueue::UploadQueue(MonotonicClock clock) : m_clock(std::move(clock)) {}

void UploadQueue::set_recordings(std::vector<KeptRecording> recordings) {
    std::vector<Entry> entries;
    entries.reserve(recordings.size());
    for (KeptRecording& recording : recordings) {
        // A known id keeps its state, failures and wait. Entries not in the new list are dropped
        // when m_entries is replaced.
        Entry* known = find(recording.id);
        Entry entry = known ? std::move(*known) : Entry{};
        entry.recording = std::move(recording);
        entries.push_back(std::move(entry));
    }
    m_entries = std::move(entries);
    sort();
}

void UploadQueue::add(KeptRecording recording) {
    if (Entry* known = find(recording.id)) {
        known->recording = std::move(recording);
    } else {
        Entry entry;
        entry.recording = std::move(recording);
        m_entries.push_back(std::move(entry));
    }
    sort();
}

void UploadQueue::remove(const std::string& id) {
    std::erase_if(m_entries, [&id](const Entry& entry) { return entry.recording.id == id; });
}

bool UploadQueue::contains(const std::string& id) const {
    return find(id) != nullptr;
}

void UploadQueue::set_account(std::optional<Account> account) {
    m_account = std::move(account);
}

void UploadQueue::set_recording_running(bool running) {
    m_recording_running = running;
}

std::optional<std::string> UploadQueue::due() const {
    // The first eligible entry in start-time order wins.
    if (m_recording_running || uploading()) return std::nullopt;
    const MonotonicNanoseconds now = m_clock();
    for (const Entry& entry : m_entries) {
        if (belongs_to_account(entry) && entry.next_try <= now) return entry.recording.id;
    }
    return std::nullopt;
}

std::vector<KeptView> UploadQueue::view() const {
    const std::optional<std::string> due_id = due();
    std::vector<KeptView> views;
    for (const Entry& entry : m_entries) {
        if (!belongs_to_account(entry)) continue;
        views.push_back(KeptView{entry.recording, entry.state, entry.progress, entry.reason,
                                 due_id == entry.recording.id});
    }
    return views;
}

support::Status UploadQueue::begin(const std::string& id, UploadRequest request) {
    Entry* entry = find(id);
    // An unknown id and another account's recording get the same answer.
    if (!entry || !belongs_to_account(*entry)) return support::make_error("没有这条录音");
    if (m_recording_running) return support::make_error("录音进行中，稍后再上传");
    if (auto running = uploading()) {
        if (*running != id) return support::make_error("正在上传其他录音");
        return support::make_error("正在上传这条录音");
    }
    // Only a clinician's request resets the count, so the next failure waits 30 s again. A Due
    // start keeps the count, so its waits keep growing.
    if (request == UploadRequest::Now) entry->failures = 0;
    entry->state = KeptState::Uploading;
    entry->progress = 0;
    return {};
}

void UploadQueue::progress(const std::string& id, int percent) {
    Entry* entry = find(id);
    if (entry && entry->state == KeptState::Uploading)
        entry->progress = std::clamp(percent, 0, 100);
}

void UploadQueue::end(const std::string& id, UploadEnding ending, const std::string& reason) {
    Entry* entry = find(id);
    if (!entry) return;
    if (ending == UploadEnding::Confirmed) return remove(id);
    fail(*entry, reason);
}

void UploadQueue::creation_failed(const std::string& id, const std::string& reason) {
    if (Entry* entry = find(id)) fail(*entry, reason);
}

void UploadQueue::call_off(const std::string& id) {
    Entry* entry = find(id);
    if (!entry || entry->state != KeptState::Uploading) return;
    // Not counted as a try: an entry that had failed returns to Failed with its old reason and
    // wait, and one that never failed returns to Waiting.
    entry->state = entry->failures > 0 ? KeptState::Failed : KeptState::Waiting;
    entry->progress = 0;
}

std::optional<std::string> UploadQueue::uploading() const {
    for (const Entry& entry : m_entries) {
        if (entry.state == KeptState::Uploading) return entry.recording.id;
    }
    return std::nullopt;
}

UploadQueue::Entry* UploadQueue::find(const std::string& id) {
    for (Entry& entry : m_entries) {
        if (entry.recording.id == id) return &entry;
    }
    return nullptr;
}

const UploadQueue::Entry* UploadQueue::find(const std::string& id) const {
    return const_cast<UploadQueue*>(this)->find(id);
}

bool UploadQueue::belongs_to_account(const Entry& entry) const {
    // With no account set, no entry belongs, so due and view come back empty.
    return m_account && entry.recording.account == *m_account;
}

void UploadQueue::fail(Entry& entry, const std::string& reason) {
    ++entry.failures;
    entry.state = KeptState::Failed;
    entry.progress = 0;
    entry.reason = reason;
    // For example, a second failure makes the entry due again 1 min from now.
    entry.next_try = m_clock() + wait_after(entry.failures);
}

void UploadQueue::sort() {
    // A stable sort keeps entries with equal start times in their earlier order, so the list and
    // due's pick stay steady between calls.
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
        return a.recording.started_at_ms < b.recording.started_at_ms;
    });
}

}  // namespace recording::kept
