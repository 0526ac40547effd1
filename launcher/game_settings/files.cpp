/*
 * Checks, reads and replaces settings files through the FileSystem passed in, with the first
 * failing step ending the call. Reading asks for the size, loads the bytes and then runs the
 * marker check; writing saves the old file to its backup, creates the folder and only then swaps
 * in the new bytes. Writing does not look at the content, so a caller that needs real settings
 * gets them from read_game_settings first.
 */
#include "launcher/game_settings/files.hpp"

#include "core/fs/replace.hpp"
#include "core/text/text.hpp"
#include "launcher/game_settings/scan.hpp"

#include <algorithm>

namespace tovrin_launcher::game_settings {

namespace fs = tovrin_core::fs;

namespace {

bool all_digits(std::string_view text) {
    // all_of is true for an empty range, so without this test "_.xml" would count as a layout
    // name.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

fs::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Path backup_path(const Path& path) {
    Path backup = path;
    // Appending with += extends the file name itself, "settings.xml" to "settings.xml.bak"; the /
    // operator would add a new path component instead.
    backup += std::string(kBackupSuffix);
    return backup;
}

IoResult<> check_game_settings(std::string_view bytes) {
    if (!tovrin_core::text::is_valid_utf8(bytes)) {
        return std::unexpected(IoError::other(std::string(kNotUtf8)));
    }
    if (!trim_start_white_space(bytes).starts_with("<?xml") ||
        bytes.find("<Settings>") == std::string_view::npos) {
        return std::unexpected(IoError::other(std::string(kNotSettings)));
    }
    return {};
}

IoResult<std::string> read_game_settings(FileSystem& fs, const Path& path) {
    auto meta = fs.metadata(path);
    if (!meta) {
        return std::unexpected(std::move(meta.error()));
    }
    // The limit itself is allowed: 1,048,576 bytes pass and one more is refused.
    if (meta->len > kMaxSettingsBytes) {
        return std::unexpected(IoError::other(std::string(kTooLarge)));
    }
    auto bytes = fs.read(path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    std::string text(bytes->begin(), bytes->end());
    if (auto valid = check_game_settings(text); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return text;
}

IoResult<> write_game_settings(FileSystem& fs, const Path& path, std::string_view bytes) {
    if (holds_file(fs, path)) {
        // Flushed like the new file, so that a crash right after the replacement still finds the old
        // settings in the backup.
        auto old = fs.read(path);
        if (!old) {
            return std::unexpected(std::move(old.error()));
        }
        // A backup that cannot be written ends the call while the target still holds the old
        // settings.
        if (auto kept = fs.write(backup_path(path), *old, true); !kept) {
            return std::unexpected(std::move(kept.error()));
        }
    }
    if (auto made = fs.create_dirs(path.parent_path()); !made) {
        return std::unexpected(std::move(made.error()));
    }
    if (auto written = fs::write_atomic_flushed(fs, path, bytes_of(bytes)); !written) {
        // The atomic write has an error type of its own, so its display text is carried over into
        // an IoError.
        return std::unexpected(IoError::other(written.error().display()));
    }
    return {};
}

bool holds_file(FileSystem& fs, const Path& path) {
    const auto meta = fs.metadata(path);
    return meta && !meta->is_dir();
}

bool is_character_layout(std::string_view name) {
    if (!name.ends_with(".xml")) {
        return false;
    }
    name.remove_suffix(4);
    // This finds the first underscore: "1_2_3" splits into "1" and "2_3", and the second part
    // fails the digit test.
    const auto underscore = name.find('_');
    // Digits on both sides leave no room for another underscore or anything that is not ASCII.
    return underscore != std::string_view::npos && all_digits(name.substr(0, underscore)) &&
           all_digits(name.substr(underscore + 1));
}

std::vector<Path> character_layouts(const Path& folder, const std::vector<fs::DirEntry>& listing) {
    std::vector<Path> layouts;
    for (const auto& entry : listing) {
        if (is_character_layout(entry.name)) {
            layouts.push_back(folder / entry.name);
        }
    }
    return layouts;
}

} // namespace tovrin_launcher::game_settings
