// The one error of every front-end command that can fail: a kind the front end matches on (open the
// sign-in dialog, wait for the preparation, show the portal's refusal) and a message it shows. Sent as
// {"kind":"notReady","message":"..."}, "kind" first, nothing else. A network-layer error converts by its
// command kind, with its display text as the message.
#pragma once

#include "core/wire/enum_table.hpp"
#include "launcher/dto/records.hpp"
#include "net/net_error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tovrin_launcher::dto {

using CommandKind = tovrin_net::CommandKind;

struct CommandError {
    CommandKind kind = CommandKind::Local;
    std::string message;

    [[nodiscard]] static CommandError login_refused(std::string message) {
        return {CommandKind::LoginRefused, std::move(message)};
    }
    [[nodiscard]] static CommandError needs_password(std::string message) {
        return {CommandKind::NeedsPassword, std::move(message)};
    }
    [[nodiscard]] static CommandError not_ready(std::string message) {
        return {CommandKind::NotReady, std::move(message)};
    }
    [[nodiscard]] static CommandError network(std::string message) {
        return {CommandKind::Network, std::move(message)};
    }
    [[nodiscard]] static CommandError local(std::string message) {
        return {CommandKind::Local, std::move(message)};
    }

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The kinds, whose wire names are the "kind" member, with the bindings' description of `CommandError`:
// each variant carries its message.
inline constexpr tovrin_core::wire::EnumTable<CommandKind, 5> kCommandErrorTable{
    "CommandError",
    kModulePath,
    " A failed command, typed for the UI to match on.",
    {{{CommandKind::LoginRefused, "loginRefused", "LoginRefused", " The portal refused the credentials."},
      {CommandKind::NeedsPassword, "needsPassword", "NeedsPassword",
       " The account has no saved password and no live session."},
      {CommandKind::NotReady, "notReady", "NotReady", " The game files are not ready yet."},
      {CommandKind::Network, "network", "Network", " A network or portal failure."},
      {CommandKind::Local, "local", "Local", " A local failure: disk, credential store, process start."}}}};
static_assert(kCommandErrorTable.in_declaration_order());

// The wire name of the kind: "loginRefused", "needsPassword", "notReady", "network", "local".
[[nodiscard]] std::string_view kind_name(CommandKind kind);
// "LoginRefused", "NeedsPassword", "NotReady", "Network", "Local"
[[nodiscard]] std::string_view kind_variant_name(CommandKind kind);
// The variant's doc for the bindings (with the leading blank of every doc line).
[[nodiscard]] std::string_view kind_doc(CommandKind kind);

inline constexpr std::string_view kCommandErrorDoc = kCommandErrorTable.doc();

// The error value of a failed command's answer: {"kind": wire name, "message": text}.
[[nodiscard]] nlohmann::ordered_json serialize_command_error(CommandError error);
void write_command_error_kind(nlohmann::ordered_json& object, std::string_view wire_name);
void write_command_error_message(nlohmann::ordered_json& object, std::string_view text);

// The command error of a network-layer failure: its command kind and its display text.
[[nodiscard]] CommandError command_error_from(const tovrin_net::NetError& error);

} // namespace tovrin_launcher::dto
