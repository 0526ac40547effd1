/*
 * Wraps each kind of command answer under its own key; the final std::get relies on Rejected being
 * the one alternative left after Ok and CommandError.
 */
#include "launcher/shell/answer.hpp"

namespace tovrin_launcher::shell {

commands::Json answer_json(const commands::Answer& answer) {
    using commands::Json;
    if (const auto* ok = std::get_if<commands::Ok>(&answer)) {
        return Json{{"ok", ok->value}};
    }
    if (const auto* error = std::get_if<dto::CommandError>(&answer)) {
        return Json{{"err", dto::serialize_command_error(*error)}};
    }
    return Json{{"rejected", std::get<commands::Rejected>(answer).text}};
}

} // namespace tovrin_launcher::shell
