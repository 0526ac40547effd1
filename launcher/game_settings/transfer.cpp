/*
 * Moves settings between game folders and files the user keeps, using the checked read and the
 * backed-up write of the settings file layer. An import copies the settings file first and the
 * layouts after it, counting what arrived; an export takes the settings file alone.
 */
#include "launcher/game_settings/transfer.hpp"

#include "platform/folders.hpp"

namespace tovrin_launcher::game_settings {

Path official_game_folder() {
    return tovrin_platform::temp_dir() / kGameFolder;
}

// Hands back the request it was given, so the call can sit inside a longer expression.
tovrin_platform::FileDialogRequest& add_settings_filter(tovrin_platform::FileDialogRequest& request) {
    request.filters.push_back({"Drakensang Online settings", {"xml"}});
    return request;
}

IoResult<dto::Imported> import_game_settings(FileSystem& fs, const Path& from, const Path& to) {
    dto::Imported imported;
    const Path settings = from / kSettingsFile;
    // A missing settings file is no error here, since a folder with layouts alone can be imported.
    if (holds_file(fs, settings)) {
        auto text = read_game_settings(fs, settings);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        if (auto written = write_game_settings(fs, to / kSettingsFile, *text); !written) {
            return std::unexpected(std::move(written.error()));
        }
        imported.settings = true;
    }
    // A folder that cannot be listed has no layouts.
    const auto listing = fs.list_dir(from);
    const auto layouts = listing ? character_layouts(from, *listing) : std::vector<Path>{};
    for (const auto& layout : layouts) {
        auto bytes = fs.read(layout);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // A failure ends the import, but files already copied stay in place, with their
        // predecessors in the backups.
        if (auto written = write_game_settings(fs, to / layout.filename(), view); !written) {
            return std::unexpected(std::move(written.error()));
        }
        ++imported.characters;
    }
    // Tested last, because only now is it known that neither kind of file was found.
    if (!imported.settings && imported.characters == 0) {
        return std::unexpected(IoError::other(std::string(kNothingToImport)));
    }
    return imported;
}

IoResult<> export_game_settings(FileSystem& fs, const Path& from, const Path& picked) {
    const Path settings = from / kSettingsFile;
    if (!holds_file(fs, settings)) {
        return std::unexpected(IoError::other(std::string(kNothingToExport)));
    }
    auto text = read_game_settings(fs, settings);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return fs.write(picked, bytes_of(*text));
}

} // namespace tovrin_launcher::game_settings
