#pragma once

#include <cstddef>
#include <string>

#include "recording/recording_types.hpp"
#include "shell/invocation.hpp"
#include "support/result.hpp"

namespace recording {

inline std::string answer_json(std::nullptr_t) {
    return "null";
}

inline std::string answer_json(const RecordingOutcome& outcome) {
    return to_json(outcome);
}

// Resolves the call with the command's value as JSON, or rejects it with the error text.
template <typename T>
void answer(shell::Responder& responder, const support::Result<T>& result) {
    if (result) {
        responder.resolve_json(answer_json(result.value()));
    } else {
        responder.reject(result.error_text());
    }
}

}  // namespace recording
