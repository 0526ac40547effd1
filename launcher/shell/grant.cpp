/*
 * Sorts framework commands from launcher commands by prefix and grants the listed ones by exact
 * name. Bridge::handle asks is_framework_command first, then granted, and uses not_allowed for the
 * refusal.
 */
#include "launcher/shell/grant.hpp"

#include <array>
#include <utility>

namespace tovrin_launcher::shell {

bool is_framework_command(std::string_view key) {
    return key.starts_with("plugin:");
}

// A new grant needs an enum value, a row here with the array size raised, and a case in
// Bridge::handle.
std::optional<FrameworkCommand> granted(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, FrameworkCommand>, 7> kGrant{{
        {"plugin:window|show", FrameworkCommand::Show},
        {"plugin:window|minimize", FrameworkCommand::Minimize},
        {"plugin:window|close", FrameworkCommand::Close},
        {"plugin:window|start_dragging", FrameworkCommand::StartDragging},
        {"plugin:window|internal_toggle_maximize", FrameworkCommand::ToggleMaximize},
        {"plugin:event|listen", FrameworkCommand::Listen},
        {"plugin:event|unlisten", FrameworkCommand::Unlisten},
    }};
    for (const auto& [name, command] : kGrant) {
        if (name == key) {
            return command;
        }
    }
    return std::nullopt;
}

std::string not_allowed(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

} // namespace tovrin_launcher::shell
