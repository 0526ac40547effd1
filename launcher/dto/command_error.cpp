#include "launcher/dto/command_error.hpp"

#include <array>

namespace tovrin_launcher::dto {

namespace {

constexpr std::array<std::string_view, 5> kWireNames{"loginRefused", "needsPassword", "notReady", "network",
                                                     "local"};
constexpr std::array<std::string_view, 5> kVariantNames{"LoginRefused", "NeedsPassword", "NotReady",
                                                        "Network", "Local"};
constexpr std::array<std::string_view, 5> kDocs{
    " The portal refused the credentials.", " The account has no saved password and no live session.",
    " The game files are not ready yet.", " A network or portal failure.",
    " A local failure: disk, credential store, process start."};

constexpr std::size_t index(CommandKind kind) {
    return static_cast<std::size_t>(kind);
}

} // namespace

std::string_view kind_name(CommandKind kind) {
    return kWireNames.at(index(kind));
}

std::string_view kind_variant_name(CommandKind kind) {
    return kVariantNames.at(index(kind));
}

std::string_view kind_doc(CommandKind kind) {
    return kDocs.at(index(kind));
}

nlohmann::ordered_json serialize_command_error(CommandError error) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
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
