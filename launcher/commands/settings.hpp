// The commands over the shared state and the settings: what the page shows on opening, saving the
// settings page (the preparation starts again only when the content setup changed), pausing and resuming
// the preparation, declining the settings import, opening links and the content folder, and bringing a
// game client's window forward.
#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::commands {

// The page's own refusal of a link that is not https.
inline constexpr std::string_view kOnlyHttps = "only https links open";

// "bootstrap": version, settings, accounts, environments and the latest preparation state.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> bootstrap(std::shared_ptr<AppState> state, Json args);

// "save_settings": stores the page's settings, keeping the stored profiles and import offer, and answers
// what is stored.
[[nodiscard]] Outcome save_settings(const std::shared_ptr<AppState>& state, const Json& args);

// Whether the preparation must start again for the new settings: the environment, the content root, the
// scope or the downloads in flight per mirror changed.
[[nodiscard]] bool content_setup_changed(const dto::Settings& before, const dto::Settings& after);

[[nodiscard]] Outcome pause(const std::shared_ptr<AppState>& state, const Json& args);
[[nodiscard]] Outcome resume(const std::shared_ptr<AppState>& state, const Json& args);
[[nodiscard]] Outcome dismiss_settings_import(const std::shared_ptr<AppState>& state, const Json& args);
[[nodiscard]] Outcome open_url(const std::shared_ptr<AppState>& state, const Json& args);
[[nodiscard]] Outcome open_content_folder(const std::shared_ptr<AppState>& state, const Json& args);
[[nodiscard]] Outcome focus_client(const std::shared_ptr<AppState>& state, const Json& args);

void register_settings_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
