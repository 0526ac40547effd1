#include "launcher/settings/settings.hpp"

#include "core/fs/replace.hpp"
#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace tovrin_launcher::settings {

namespace {
// The settings are flushed before they take the file's name, so a crash never leaves an empty file; a
// temporary file left behind is the content store's kind of leftover, reported under its name.
constexpr fs::AtomicWrite kFlushed{.flush = true, .log_target = "tovrin_net::store"};
} // namespace

namespace tlog = tovrin_core::log;
namespace text = tovrin_core::text;

namespace {

std::string_view as_text(const fs::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

Loaded load_settings(const std::filesystem::path& data_dir, fs::FileSystem& fs) {
    Loaded loaded;
    const auto bytes = fs.read(data_dir / std::string(kFileName));
    if (!bytes) {
        // Only a file that is not there holds nothing to keep; any other failure may pass.
        loaded.file.backup_pending = !bytes.error().is_not_found();
        loaded.settings = sanitize_settings(default_settings());
        return loaded;
    }
    FileContents contents = read_settings_file(as_text(*bytes));
    if (contents.outcome == FileContents::Outcome::Disregarded) {
        tlog::warn(kLogTarget, "settings ignored", tlog::field("error", contents.error));
    }
    loaded.file.backup_pending = contents.outcome != FileContents::Outcome::Read;
    loaded.settings = sanitize_settings(std::move(contents.settings));
    return loaded;
}

std::expected<void, std::string> write_settings(const std::filesystem::path& data_dir,
                                                const Settings& settings, FileState& file,
                                                fs::FileSystem& fs) {
    if (auto made = fs.create_dirs(data_dir); !made) {
        return std::unexpected(made.error().display());
    }
    const std::string rendered = render_settings(settings);
    const auto target = data_dir / std::string(kFileName);

    // A file that loading could not use still holds what the user had (saved accounts among it): keep it
    // beside the new one instead of replacing it silently. What loading found decides, not a new read
    // that might now succeed.
    if (file.backup_pending) {
        const auto old = fs.read(target);
        if (!old && !old.error().is_not_found()) {
            return std::unexpected(old.error().display());
        }
        if (old) {
            const auto backup = data_dir / std::string(kBackupName);
            if (auto kept = fs::write_atomic(fs, backup, *old, kFlushed); !kept) {
                return std::unexpected(kept.error().display());
            }
            tlog::warn(kLogTarget, "unusable settings file kept as backup",
                       tlog::field("path", text::lossy_path(backup)));
        }
        file.backup_pending = false;
    }

    const auto* data = reinterpret_cast<const std::uint8_t*>(rendered.data());
    if (auto written = fs::write_atomic(fs, target, fs::ByteView(data, rendered.size()), kFlushed);
        !written) {
        return std::unexpected(written.error().display());
    }
    return {};
}

} // namespace tovrin_launcher::settings
