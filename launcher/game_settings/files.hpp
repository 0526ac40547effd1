// The game's own settings files: "settings.xml" (graphics, sound, keys) and the character layouts beside it,
// in a game folder (the "DSOClient" folder of a client location). The launcher never parses them as a whole:
// it checks a few markers before it takes a file for settings, and every file it puts into a game folder
// keeps the one it replaces as a backup and lands whole or not at all (flushed before it takes its name).
//
//   auto text = read_game_settings(fs, picked);           // the whole text, or why it is no settings file
//   if (text) write_game_settings(fs, folder / kSettingsFile, *text);
#pragma once

#include "core/fs/fs.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_launcher::game_settings {

using tovrin_core::error::IoError;
using tovrin_core::fs::FileSystem;
using tovrin_core::fs::IoResult;
using Path = std::filesystem::path;

inline constexpr std::string_view kSettingsFile = "settings.xml";
// Where a game client keeps its settings, inside a client location and in the user's temporary folder.
inline constexpr std::string_view kGameFolder = "DSOClient";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::uint64_t kMaxSettingsBytes = 1024 * 1024;

inline constexpr std::string_view kTooLarge = "that file is too large to be game settings";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotSettings = "that file is not a Drakensang Online settings file";

// A text's bytes, for the file layer.
[[nodiscard]] tovrin_core::fs::ByteView bytes_of(std::string_view text);

// The file's path with ".bak" appended to its full name.
[[nodiscard]] Path backup_path(const Path& path);

// Whether the bytes are a settings file's: valid UTF-8 that begins with "<?xml" after white space and holds
// "<Settings>" somewhere. The error names what is wrong (size is the caller's to check).
[[nodiscard]] IoResult<> check_game_settings(std::string_view bytes);

// Reads a settings file whole. Its size is checked before reading, so a huge file is never loaded.
[[nodiscard]] IoResult<std::string> read_game_settings(FileSystem& fs, const Path& path);

// Puts the bytes into a game folder: an existing file at the path is copied to its backup first, missing
// folders are created, and the new file is written beside the target, flushed and renamed over it. A failed
// final write reads "<path>: <system text>".
[[nodiscard]] IoResult<> write_game_settings(FileSystem& fs, const Path& path, std::string_view bytes);

// Whether the path names something other than a folder (links followed); any failure to look counts as no.
[[nodiscard]] bool holds_file(FileSystem& fs, const Path& path);

// Whether a folder entry's name is a character layout's: digits, "_", digits, ".xml" (the extension in
// lower case exactly), as in "123_4.xml".
[[nodiscard]] bool is_character_layout(std::string_view name);

// The layouts of a listing in its order, as full paths below `folder`. Whether an entry is a file plays no
// part; the caller's copy finds out.
[[nodiscard]] std::vector<Path> character_layouts(const Path& folder,
                                                  const std::vector<tovrin_core::fs::DirEntry>& listing);

} // namespace tovrin_launcher::game_settings
