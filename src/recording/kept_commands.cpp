/*
 * Handlers for the page's commands on kept recordings. Each reads its arguments first and rejects
 * the call with the reading error. It then finds the state's KeptRecordings and hands the work on.
 * The responder is passed along where the answer comes only after later work. find_kept answers a
 * failed lookup itself, so each handler just returns.
 */
#include "recording/kept_commands.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "shell/arguments.hpp"

namespace recording {
namespace {

// True only when the payload is a JSON object that holds the key with an explicit null. A missing
// key or a non-JSON payload gives false.
bool is_null(const shell::Invocation& invocation, const char* key) {
    const auto* arguments = std::get_if<nlohmann::json>(&invocation.payload);
    return arguments && arguments->is_object() && arguments->contains(key) &&
           (*arguments)[key].is_null();
}

// Finds the state and the kept recordings, or rejects the call.
KeptRecordings* find_kept(shell::Invocation& invocation, RecordingServices& services) {
    auto found_state = get_recording_state(invocation, "state");
    if (!found_state) {
        // The call is answered here, so callers only check for null and return.
        invocation.responder.reject(found_state.error_text());
        return nullptr;
    }
    return &kept_recordings(*found_state.value(), invocation, services);
}

}  // namespace

support::Result<kept::Account> read_account(const shell::Invocation& invocation) {
    auto api_base = shell::read_string(invocation, "apiBase");
    if (!api_base) return api_base.error();
    auto employee_id = shell::read_u64(invocation, "employeeId");
    if (!employee_id) return employee_id.error();
    // read_u64 accepts values the signed id cannot hold. Anything above the int64 maximum is
    // refused rather than wrapping to a negative number.
    if (employee_id.value() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return support::make_error("invalid args `employeeId` for command `" + invocation.command +
                                   "`: out of range");
    }
    return kept::Account{std::move(api_base.value()),
                         static_cast<std::int64_t>(employee_id.value())};
}

void set_upload_account(shell::Invocation& invocation, RecordingServices& services) {
    std::optional<kept::Account> account;
    // The account is cleared only when both fields are explicitly null. Otherwise both go through
    // read_account, and its error rejects the call.
    if (!is_null(invocation, "apiBase") || !is_null(invocation, "employeeId")) {
        auto read = read_account(invocation);
        if (!read) return invocation.responder.reject(read.error_text());
        account = std::move(read.value());
    }
    KeptRecordings* kept = find_kept(invocation, services);
    if (!kept) return;
    kept->set_account(std::move(account));
    invocation.responder.resolve_json("null");
}

void list_kept_recordings(shell::Invocation& invocation, RecordingServices& services) {
    KeptRecordings* kept = find_kept(invocation, services);
    if (!kept) return;
    invocation.responder.resolve_json(kept->list_json());
}

void upload_kept_recording(shell::Invocation& invocation, RecordingServices& services) {
    auto id = shell::read_string(invocation, "id");
    if (!id) return invocation.responder.reject(id.error_text());
    auto ws_url = shell::read_string(invocation, "wsUrl");
    if (!ws_url) return invocation.responder.reject(ws_url.error_text());
    KeptRecordings* kept = find_kept(invocation, services);
    if (!kept) return;
    // The responder moves on, and upload answers it.
    kept->upload(id.value(), std::move(ws_url.value()), std::move(invocation.responder));
}

void kept_upload_failed(shell::Invocation& invocation, RecordingServices& services) {
    auto id = shell::read_string(invocation, "id");
    if (!id) return invocation.responder.reject(id.error_text());
    auto failure = shell::read_string(invocation, "failure");
    if (!failure) return invocation.responder.reject(failure.error_text());
    KeptRecordings* kept = find_kept(invocation, services);
    if (!kept) return;
    // An id the queue does not know is not an error here. Only an invalid id makes upload_failed
    // refuse.
    if (auto noted = kept->upload_failed(id.value(), failure.value()); !noted) {
        return invocation.responder.reject(noted.error_text());
    }
    invocation.responder.resolve_json("null");
}

void export_kept_recording(shell::Invocation& invocation, RecordingServices& services) {
    auto id = shell::read_string(invocation, "id");
    if (!id) return invocation.responder.reject(id.error_text());
    KeptRecordings* kept = find_kept(invocation, services);
    if (!kept) return;
    // Answered later, after the save dialog and the worker's export.
    kept->export_wav(id.value(), invocation.window, std::move(invocation.responder));
}

void delete_kept_recording(shell::Invocation& invocation, RecordingServices& services) {
    auto id = shell::read_string(invocation, "id");
    if (!id) return invocation.responder.reject(id.error_text());
    KeptRecordings* kept = find_kept(invocation, services);
    if (!kept) return;
    // Answered once the worker's deletion has finished.
    kept->remove(id.value(), std::move(invocation.responder));
}

}  // namespace recording
