/*
 * Turns the text of a settings file into a `Settings` and holds the rules for its values.
 * read_settings_file is the forgiving path: it strips and parses the bytes, moves old keys, lays
 * the result over rendered defaults, repairs stale values and only then runs the typed reader, so
 * a missing top-level key takes its default. settings_from_toml is the strict path, which does
 * none of this and returns the first failure as text. Neither of them clamps or cleans values;
 * sanitize_settings does that as a step of its own.
 */
#include "launcher/settings/settings.hpp"

#include "core/text/text.hpp"
#include "launcher/settings/toml_read.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <vector>

namespace tovrin_launcher::settings {

namespace text = tovrin_core::text;
using dto::Window;

namespace {

// Works on the table, before the typed read. get_as gives null for a key that is absent or of
// another type, so a wrongly typed value stays as it is for the reader to judge.
void repair_stale_values(toml::table& merged) {
    if (auto* parallel = merged.get_as<std::int64_t>("parallel"); parallel && parallel->get() == 8) {
        *parallel = 16;
    }
    if (auto* window = merged.get_as<toml::table>("window")) {
        if (auto* mode = window->get_as<std::string>("mode"); mode && mode->get() == "default") {
            *mode = std::string("compact");
        }
    }
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

Settings default_settings() {
    Settings settings;
    settings.content_root = text::lossy_path(tovrin_platform::temp_dir() / std::string(kContentFolderName));
    return settings;
}

bool is_absolute_content_root(std::string_view text) {
    return !text.empty() && text.front() == '/';
}

Settings sanitize_settings(Settings settings) {
    if (!is_absolute_content_root(settings.content_root)) {
        settings.content_root = default_settings().content_root;
    }
    // 0 becomes 1 and 200 becomes 32.
    settings.parallel = std::clamp<std::uint8_t>(settings.parallel, 1, 32);
    // The minimum size binds in windowed mode alone: 500 by 300 becomes 640 by 400 there and stays
    // unchanged in other modes.
    if (settings.window.mode == Window::Mode::Windowed) {
        settings.window.width = std::max<std::uint16_t>(settings.window.width, 640);
        settings.window.height = std::max<std::uint16_t>(settings.window.height, 400);
    }
    for (auto& [environment, profile] : settings.profiles) {
        std::vector<std::string> kept;
        // Lower-case twins of `kept`, used just for comparing, so the first spelling wins: "Ann",
        // " ", "ann" leaves "Ann".
        std::vector<std::string> kept_lower;
        for (auto& account : profile.accounts) {
            if (text::trim(account).empty()) {
                continue;
            }
            std::string lower = text::to_lower(account);
            if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) {
                continue;
            }
            kept_lower.push_back(std::move(lower));
            kept.push_back(std::move(account));
        }
        profile.accounts = std::move(kept);
    }
    return settings;
}

FileContents read_settings_file(std::string_view bytes) {
    FileContents contents;
    // Set before the first check, so every early return still hands back usable settings.
    contents.settings = default_settings();
    if (!text::is_valid_utf8(bytes)) {
        contents.outcome = FileContents::Outcome::Unusable;
        return contents;
    }
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    auto file = parse_toml(bytes);
    if (!file) {
        contents.outcome = FileContents::Outcome::Unusable;
        return contents;
    }
    migrate_legacy_keys(*file);
    // The defaults as the file would hold them, with the file's top-level keys laid over them whole.
    auto merged = parse_toml(render_settings(contents.settings));
    if (!merged) {
        contents.outcome = FileContents::Outcome::Unusable;
        return contents;
    }
    // Nested tables are not merged: a file whose window table holds mode alone loses the default
    // width and height.
    for (const auto& [key, value] : *file) {
        merged->insert_or_assign(key, value);
    }
    repair_stale_values(*merged);
    auto read = read_settings_table(*merged);
    // Here the text was sound TOML but a value did not fit, hence an outcome apart from Unusable,
    // with the reader's message.
    if (!read) {
        contents.outcome = FileContents::Outcome::Disregarded;
        contents.error = read.error().display();
        return contents;
    }
    contents.settings = *std::move(read);
    return contents;
}

std::expected<Settings, std::string> settings_from_toml(std::string_view text) {
    std::string error;
    auto table = parse_toml(text, &error);
    if (!table) {
        return std::unexpected(error);
    }
    auto read = read_settings_table(*table);
    if (!read) {
        return std::unexpected(read.error().display());
    }
    return *std::move(read);
}

} // namespace tovrin_launcher::settings
