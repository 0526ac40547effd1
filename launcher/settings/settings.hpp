// The launcher's settings file "settings.toml" in the per-user data folder: the defaults, loading (account
// keys that older versions kept at the top level move into the production profile, two stale values are
// repaired), the limits every stored record keeps, and saving the whole record atomically in a fixed
// layout written by our own writer (toml++ only parses). Loading never fails: a file that cannot be used
// gives the defaults. Loading notes that an existing file was not used, and the first save keeps that file
// as "settings.toml.bak" before replacing it, so saved accounts are never silently lost. The module keeps
// no state: the caller holds the loaded file state beside the settings, under the settings lock.
//
//   settings::Loaded loaded = settings::load_settings(data_dir);
//   if (auto saved = settings::write_settings(data_dir, settings, loaded.file); !saved) report saved.error()
#pragma once

#include "core/fs/fs.hpp"
#include "launcher/dto/dto.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovrin_launcher::settings {

namespace fs = tovrin_core::fs;
using dto::Settings;

inline constexpr std::string_view kFileName = "settings.toml";
inline constexpr std::string_view kBackupName = "settings.toml.bak";
// The default content root is this folder in the user's temporary folder.
inline constexpr std::string_view kContentFolderName = "tovrin-launcher";
inline constexpr std::string_view kLogTarget = "tovrin_launcher::settings";

// The defaults; computed on every call because the content root depends on the temporary folder.
[[nodiscard]] Settings default_settings();

// Whether the text is a content root this system can use: an absolute path ("/..." on Linux).
[[nodiscard]] bool is_absolute_content_root(std::string_view text);

// The record within its limits: a content root that is not absolute becomes the default one, `parallel`
// 1 to 32, a windowed size at least 640 by 400, and every profile's accounts without blank names and
// without names equal to an earlier one when lower-cased (the first one stays).
[[nodiscard]] Settings sanitize_settings(Settings settings);

// What loading learnt about the file on disk that a save must act on.
struct FileState {
    // An existing settings.toml was not used (it could not be read, was not UTF-8 or TOML, or held values
    // the reader refuses): the next save keeps it as settings.toml.bak before replacing it.
    bool backup_pending = false;
};

struct Loaded {
    Settings settings; // sanitised
    FileState file;
};

// Reads data_dir/settings.toml. Never fails and never writes; a file whose values cannot be read is
// disregarded with the warning "settings ignored" (field `error`).
[[nodiscard]] Loaded load_settings(const std::filesystem::path& data_dir, fs::FileSystem& fs = fs::real_fs());

// Writes the record (as it is, not sanitised) to data_dir/settings.toml, creating the folder first. When
// loading did not use the file there, it is first kept as settings.toml.bak (a file that cannot be read
// for the backup stops the save) and `file` notes that this is done. The error is one line of text: the
// system's message when the folder cannot be made, else the read's or write's error text.
[[nodiscard]] std::expected<void, std::string> write_settings(const std::filesystem::path& data_dir,
                                                              const Settings& settings, FileState& file,
                                                              fs::FileSystem& fs = fs::real_fs());

// The file's text for the record: the plain keys, then [window], then [profiles] alone when there are no
// profiles, else each profile's table with its accountIds and gameServers tables; every string and key in
// the simplest TOML form that holds it.
[[nodiscard]] std::string render_settings(const Settings& settings);

// What the bytes of a settings file give, before sanitising.
struct FileContents {
    enum class Outcome {
        Read,        // the file's record
        Unusable,    // not UTF-8 or not TOML: the defaults, nothing to report
        Disregarded, // values the reader rejects: the defaults, and `error` says why
    };
    Outcome outcome = Outcome::Read;
    Settings settings;
    std::string error; // the reader's message, "\n", and "in `key.path`\n" when the value has a key path
};

// Load without the file access: skips a byte order mark, parses, moves legacy keys, lays the file's keys
// over the defaults, repairs "parallel" = 8 and window mode "default", and reads the record.
[[nodiscard]] FileContents read_settings_file(std::string_view bytes);

// Reads a record straight from TOML text (no migration, defaults or repairs); for checking that what
// `render_settings` writes reads back. The error is the parser's or the reader's text.
[[nodiscard]] std::expected<Settings, std::string> settings_from_toml(std::string_view text);

} // namespace tovrin_launcher::settings
