// Moving settings between game folders and the player's files: the import from the official launcher's game
// folder (the settings file and every character layout) and the export of a game folder's settings file.
// Both work on folders they are given; which folders those are is the command's business.
#pragma once

#include "launcher/dto/records.hpp"
#include "launcher/game_settings/files.hpp"
#include "platform/file_dialog.hpp"

namespace tovrin_launcher::game_settings {

inline constexpr std::string_view kNothingToImport = "no Drakensang Online settings found on this PC";
inline constexpr std::string_view kNothingToExport =
    "the game has not saved any settings yet; play once first";

inline constexpr std::string_view kProposedExportName = "drakensang-settings.xml";

// The official launcher's game folder: "DSOClient" in the user's temporary folder.
[[nodiscard]] Path official_game_folder();

// Adds the dialogs' one filter, "Drakensang Online settings" for ".xml" files.
tovrin_platform::FileDialogRequest& add_settings_filter(tovrin_platform::FileDialogRequest& request);

// Copies the settings file (checked) and the character layouts (as they are) from `from` into the game
// folder `to`, each through `write_game_settings`. The first failure ends the import; what was copied before
// it stays. Nothing found at all: `kNothingToImport`.
[[nodiscard]] IoResult<dto::Imported> import_game_settings(FileSystem& fs, const Path& from, const Path& to);

// Writes the game folder's settings file, once it passes the checks, to the picked path as it is (no backup,
// no temporary file: the player chose that file). No settings file yet: `kNothingToExport`.
[[nodiscard]] IoResult<> export_game_settings(FileSystem& fs, const Path& from, const Path& picked);

} // namespace tovrin_launcher::game_settings
