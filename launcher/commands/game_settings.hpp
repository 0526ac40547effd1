// The commands on the game's own settings files: where they stand, the imports (from the official
// launcher's game folder, from a file the player picks), the export, and the graphics options. Every failure
// is a `CommandError::Local` with the error's text.
#pragma once

#include "launcher/commands/dispatch.hpp"

namespace tovrin_launcher::commands {

inline constexpr std::string_view kCloseGameFirst =
    "Close the game first; it saves its own settings when it exits";

// "game_settings": {"official", "here", "offered"}.
[[nodiscard]] Outcome game_settings(const std::shared_ptr<AppState>& state, const Json& args);

// "import_official_settings": {"settings", "characters"}. The offer counts as answered once no game stood in
// the way, whatever the import then finds.
[[nodiscard]] Outcome import_official_settings(const std::shared_ptr<AppState>& state, const Json& args);

// "import_settings_file" and "export_settings_file": true once a file moved, false when the dialog was
// cancelled. The dialog and the file work run on a blocking worker thread.
[[nodiscard]] tovrin_core::runtime::Task<Outcome> import_settings_file(std::shared_ptr<AppState> state,
                                                                       Json args);
[[nodiscard]] tovrin_core::runtime::Task<Outcome> export_settings_file(std::shared_ptr<AppState> state,
                                                                       Json args);

// "graphics": {"options", "running"}; options null before the game saved settings.
[[nodiscard]] Outcome graphics(const std::shared_ptr<AppState>& state, const Json& args);

// "set_graphics": replaces the graphics options with the given list; null.
[[nodiscard]] Outcome set_graphics(const std::shared_ptr<AppState>& state, const Json& args);

void register_game_settings_commands(Dispatcher& dispatcher);

} // namespace tovrin_launcher::commands
