/*
 * Checks which framework commands the page may invoke. A key is looked up for its granted command,
 * or for none, and a separate question tells whether it belongs to the framework at all. A refused
 * key is turned into the error text that the page receives.
 */
#include "launcher/shell/grant.hpp"

#include <gtest/gtest.h>

namespace shell = tovrin_launcher::shell;
using shell::FrameworkCommand;

// Keys must match exactly: `Show` with a capital and `show` with a trailing blank are both
// refused.
TEST(Grant, OpensExactlyTheWindowOperationsAndEventsThePageUses) {
    const std::vector<std::pair<const char*, std::optional<FrameworkCommand>>> cases{
        {"plugin:window|show", FrameworkCommand::Show},
        {"plugin:window|minimize", FrameworkCommand::Minimize},
        {"plugin:window|close", FrameworkCommand::Close},
        {"plugin:window|start_dragging", FrameworkCommand::StartDragging},
        {"plugin:window|internal_toggle_maximize", FrameworkCommand::ToggleMaximize},
        {"plugin:event|listen", FrameworkCommand::Listen},
        {"plugin:event|unlisten", FrameworkCommand::Unlisten},
        {"plugin:window|hide", std::nullopt},
        {"plugin:window|set_size", std::nullopt},
        {"plugin:window|maximize", std::nullopt},
        {"plugin:event|emit", std::nullopt},
        {"plugin:dialog|open", std::nullopt},
        {"plugin:updater|check", std::nullopt},
        {"plugin:opener|open_url", std::nullopt},
        {"plugin:webview|create_webview_window", std::nullopt},
        {"plugin:window|Show", std::nullopt},
        {"plugin:window|show ", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(shell::granted(key), expected) << key;
        // Refused keys still count as framework commands, so the two answers must not be merged.
        EXPECT_TRUE(shell::is_framework_command(key)) << key;
    }
}

TEST(Grant, LauncherCommandsAreNotFrameworkCommands) {
    // `plugin` and `plugin|window` lack the colon that the framework's keys have after `plugin`.
    for (const char* name : {"bootstrap", "clients", "play", "plugin", "plugin|window"}) {
        EXPECT_FALSE(shell::is_framework_command(name)) << name;
    }
    EXPECT_EQ(shell::not_allowed("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}
