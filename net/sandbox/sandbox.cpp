#include "net/sandbox/sandbox.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/store/store.hpp"

#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace tovrin_net::sandbox {

namespace tlog = tovrin_core::log;
namespace tfs = tovrin_core::fs;
using Path = std::filesystem::path;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Copies a plain file over the target through a temporary file and a rename, with the source's time. The
// time is set before the rename: a copy under the target's name that kept the copying time (the time could
// not be set, or the process stopped in between) would look newer than its source, and a change the source
// received meanwhile would never be copied. The copy takes the source's permissions, so that a program
// runs from the sandbox as it runs from its source; where they cannot be set, starting it says why.
std::expected<void, NetError> copy_file(tfs::FileSystem& fs, const Path& source, const Path& target,
                                        std::optional<tfs::FileTime> modified) {
    auto bytes = fs.read(source);
    if (!bytes) {
        return std::unexpected(NetError::Io{target, bytes.error()});
    }
    if (auto written = store::write_atomic(target, *bytes, fs, {.modified = modified}); !written) {
        if (const auto* io = written.error().get_if<NetError::Io>()) {
            return std::unexpected(NetError::Io{target, io->error});
        }
        return written;
    }
    std::error_code ec;
    const auto permissions = std::filesystem::status(source, ec).permissions();
    if (!ec) {
        std::filesystem::permissions(target, permissions, ec);
    }
    return {};
}

} // namespace

store::EnvFolders sandbox_folders(const Path& base, std::uint8_t n) {
    return store::EnvFolders{base / "sandbox" / std::to_string(n), {}};
}

bool is_versioned_name(std::string_view name) {
    const auto mark = name.rfind("._");
    return mark != std::string_view::npos && parse_md5_hex(name.substr(mark + 2)).has_value();
}

bool is_excluded_file(std::string_view name) {
    return ends_with(name, ".unc") || name == "crashlog" || name == "callstacklog" ||
           name == "crashsysinfolog" || ends_with(name, store::kPartSuffix) ||
           ends_with(name, store::kOldSuffix);
}

std::expected<void, NetError> sync_sandbox(const Path& src, const Path& dst, tfs::FileSystem& fs) {
    if (auto made = fs.create_dirs(dst); !made) {
        return std::unexpected(NetError::Io{dst, made.error()});
    }
    auto existing = store::list_dir_names(dst, fs);
    if (!existing) {
        return std::unexpected(std::move(existing.error()));
    }
    auto entries = fs.list_dir(src);
    if (!entries) {
        return std::unexpected(NetError::Io{src, entries.error()});
    }
    std::set<std::string> seen;
    for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        if (!tovrin_core::text::is_valid_utf8(name)) {
            continue;
        }
        const Path source = src / name;
        const Path target = dst / name;
        // A link to a folder is not a folder of the cache: following it could lead anywhere, or in circles.
        std::error_code ec;
        const bool folder = entry.type == tfs::FileType::Dir && !std::filesystem::is_symlink(source, ec);
        if (folder) {
            if (name == "logfiles") {
                continue;
            }
            if (auto synced = sync_sandbox(source, target, fs); !synced) {
                return synced;
            }
            continue;
        }
        if (is_versioned_name(name)) {
            bool keep = false;
            if (existing->contains(name)) {
                auto target_meta = fs.metadata(target);
                auto source_meta = fs.metadata(source);
                keep = target_meta && source_meta && target_meta->len == source_meta->len;
            }
            if (!keep) {
                if (auto linked = store::link_or_copy(source, target, fs); !linked) {
                    return linked;
                }
            }
            seen.insert(name);
            continue;
        }
        if (is_excluded_file(name)) {
            continue;
        }
        auto target_meta = fs.metadata(target);
        auto source_meta = fs.metadata(source);
        const bool copy = !target_meta || (source_meta && target_meta->modified < source_meta->modified);
        if (copy) {
            const auto modified = source_meta ? std::optional(source_meta->modified) : std::nullopt;
            if (auto copied = copy_file(fs, source, target, modified); !copied) {
                return copied;
            }
        }
    }
    for (const auto& name : *existing) {
        if (!is_versioned_name(name) || seen.contains(name)) {
            continue;
        }
        if (auto removed = fs.remove_file(dst / name); !removed) {
            tlog::debug(kLogTarget, "outdated sandbox file not removed", tlog::field("name", name),
                        tlog::field("error", removed.error().display()));
        }
    }
    return {};
}

} // namespace tovrin_net::sandbox
