// Calls a command through the dispatcher as the page does and waits for its one answer; fails the test when
// a command answers twice. None when the dispatcher serves no command of that name (nothing is answered).
#pragma once

#include "launcher/commands/dispatch.hpp"

#include <optional>
#include <string_view>

namespace tovrin_test {

[[nodiscard]] std::optional<tovrin_launcher::commands::Answer>
call_command(const tovrin_launcher::commands::Dispatcher& dispatcher, std::string_view name,
             const tovrin_launcher::commands::Json& args);

} // namespace tovrin_test
