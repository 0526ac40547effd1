/*
 * Looks the kinds up in kCommandErrorTable and builds the JSON answer of a failed command from one
 * small writer per member.
 */
#include "launcher/dto/command_error.hpp"

namespace tovrin_launcher::dto {

std::string_view kind_name(CommandKind kind) {
    return kCommandErrorTable.wire(kind);
}

std::string_view kind_variant_name(CommandKind kind) {
    return kCommandErrorTable.entry(kind).name;
}

std::string_view kind_doc(CommandKind kind) {
    return kCommandErrorTable.entry(kind).doc;
}

nlohmann::ordered_json serialize_command_error(CommandError error) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // ordered_json keeps its members in insertion order, so this call has to stay ahead of the
    // message for "kind" to lead the answer.
    write_command_error_kind(object, kind_name(error.kind));
    write_command_error_message(object, error.message);
    return object;
}

void write_command_error_kind(nlohmann::ordered_json& object, std::string_view wire_name) {
    object["kind"] = wire_name;
}

void write_command_error_message(nlohmann::ordered_json& object, std::string_view text) {
    object["message"] = text;
}

CommandError command_error_from(const tovrin_net::NetError& error) {
    return CommandError{tovrin_net::command_kind(error), error.display()};
}

} // namespace tovrin_launcher::dto
