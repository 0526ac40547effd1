// The window's own operations that the page may ask for, beside the launcher's commands: exactly what the
// page uses (show, minimise, close, start a drag, the drag region's maximise toggle, and listening to
// events). Every other framework command is refused, and so is every framework command from another web
// view (the captcha window has no bridge at all).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin_launcher::shell {

enum class FrameworkCommand { Show, Minimize, Close, StartDragging, ToggleMaximize, Listen, Unlisten };

// Framework commands are named "plugin:<family>|<name>"; the launcher's commands never are.
[[nodiscard]] bool is_framework_command(std::string_view key);

// The granted command for `key`, or nothing when the page may not call it.
[[nodiscard]] std::optional<FrameworkCommand> granted(std::string_view key);

// "Command <key> not allowed by ACL".
[[nodiscard]] std::string not_allowed(std::string_view key);

} // namespace tovrin_launcher::shell
