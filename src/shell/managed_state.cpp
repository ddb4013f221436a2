/*
 * Formats one message that quotes the field and command names in backticks and ends by telling the
 * caller to call .manage() first.
 */
#include "shell/managed_state.hpp"

namespace shell {

std::string state_not_managed_text(std::string_view parameter, std::string_view command) {
    std::string text = "state not managed for field `";
    text.append(parameter).append("` on command `").append(command);
    text.append("`. You must call `.manage()` before using this command");
    return text;
}

}  // namespace shell
