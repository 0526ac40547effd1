#include "net/install/install.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"
#include "net/launch/launch.hpp"
#include "net/store/store.hpp"
#include "net/sync/paths.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <cstring>
#include <set>
#include <utility>
#include <variant>

namespace tovrin_net::install {

namespace tlog = tovrin_core::log;
namespace rt = tovrin_core::runtime;
namespace tfs = tovrin_core::fs;
using Path = std::filesystem::path;

// ------------------------------------------------------------------------------------------- manifest

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

ManifestError xml_error(std::string text) {
    return ManifestError::Xml{std::move(text)};
}

ManifestError missing(std::string_view key) {
    return xml_error(fmt::format("missing field `{}`", key));
}

ManifestError duplicate(std::string_view key) {
    return xml_error(fmt::format("duplicate field `{}`", key));
}

std::expected<std::uint64_t, ManifestError> parse_u64(std::string_view key, std::string_view value) {
    std::uint64_t n = 0;
    bool ok = !value.empty();
    for (const char c : value) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + digit;
    }
    if (!ok) {
        return std::unexpected(xml_error(
            fmt::format("`{}` is not a decimal unsigned 64-bit integer: {}", key,
                        tovrin_core::text::quoted_form(tovrin_core::text::first_chars(value, 40)))));
    }
    return n;
}

// One attribute of a record: its key as the messages name it, where it goes, and whether it is a number.
struct Slot {
    const char* attribute;
    std::variant<std::string*, std::uint64_t*> target;
    bool seen = false;
};

// Fills the slots from the element's attributes in document order; other attributes are ignored.
std::expected<void, ManifestError> read_attributes(const pugi::xml_node& element, std::vector<Slot>& slots) {
    for (const auto& attribute : element.attributes()) {
        for (auto& slot : slots) {
            if (std::strcmp(attribute.name(), slot.attribute) != 0) {
                continue;
            }
            const std::string key = std::string("@") + slot.attribute;
            if (slot.seen) {
                return std::unexpected(duplicate(key));
            }
            slot.seen = true;
            if (auto* text = std::get_if<std::string*>(&slot.target)) {
                **text = attribute.value();
            } else {
                auto n = parse_u64(key, attribute.value());
                if (!n) {
                    return std::unexpected(std::move(n.error()));
                }
                *std::get<std::uint64_t*>(slot.target) = *n;
            }
        }
    }
    for (const auto& slot : slots) {
        if (!slot.seen) {
            return std::unexpected(missing(std::string("@") + slot.attribute));
        }
    }
    return {};
}

} // namespace

std::expected<RawManifest, ManifestError> read_raw_manifest(std::string_view text) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        return std::unexpected(xml_error(fmt::format("{} at byte {}", parsed.description(), parsed.offset)));
    }
    const pugi::xml_node root = doc.document_element();
    if (!root) {
        return std::unexpected(xml_error("no root element"));
    }
    RawManifest manifest;
    bool in_file_run = false;
    bool file_run_over = false;
    for (const auto& child : root.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        const std::string_view name = child.name();
        if (name == "File") {
            if (file_run_over) {
                return std::unexpected(duplicate("File"));
            }
            in_file_run = true;
            RawFile file;
            std::vector<Slot> slots{{"name", &file.name}, {"size", &file.size}, {"md5", &file.md5}};
            if (auto read = read_attributes(child, slots); !read) {
                return std::unexpected(std::move(read.error()));
            }
            manifest.files.push_back(std::move(file));
            continue;
        }
        if (in_file_run) {
            file_run_over = true;
        }
        if (name == "DeployInfo") {
            if (manifest.deploy) {
                return std::unexpected(duplicate("DeployInfo"));
            }
            RawDeploy deploy;
            std::vector<Slot> slots{{"deploySize", &deploy.deploy_size},
                                    {"requiredSize", &deploy.required_size}};
            if (auto read = read_attributes(child, slots); !read) {
                return std::unexpected(std::move(read.error()));
            }
            manifest.deploy = deploy;
        }
    }
    return manifest;
}

namespace {

// Windows opens a device for a file name whose stem (up to the first ".") is a device name, whatever
// follows; the content paths' rule decides which stems those are.
bool stem_names_device(std::string_view name) {
    const auto checked = sync::validate_rel_path(name.substr(0, name.find('.')));
    return !checked && checked.error().is<PathError::Device>();
}

} // namespace

bool is_safe_archive_name(std::string_view name) {
    if (name.size() < 5 || !ends_with(name, kArchiveSuffix) || name.front() == '.') {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    // Both the archive and its unpacked file are stored in the client folder under their names.
    return !stem_names_device(name) && !stem_names_device(client_local_name(name));
}

Result<ClientManifest> read_manifest(std::string_view text) {
    auto raw = read_raw_manifest(text);
    if (!raw) {
        return std::unexpected(NetError::Manifest{std::move(raw.error())});
    }
    ClientManifest manifest;
    for (auto& file : raw->files) {
        if (!is_safe_archive_name(file.name)) {
            return std::unexpected(NetError::Manifest{ManifestError::UnsafeName{std::move(file.name)}});
        }
        auto md5 = parse_md5_hex(file.md5);
        if (!md5) {
            return std::unexpected(NetError::Manifest{ManifestError::Digest{md5.error().display()}});
        }
        manifest.files.push_back(ClientFile{std::move(file.name), file.size, *md5});
    }
    const bool has_client = std::any_of(manifest.files.begin(), manifest.files.end(),
                                        [](const ClientFile& f) { return f.name == kClientArchiveName; });
    if (!has_client) {
        return std::unexpected(NetError::Manifest{ManifestError::NoClientArchive{}});
    }
    if (raw->deploy) {
        manifest.deploy_size = raw->deploy->deploy_size;
        manifest.required_size = raw->deploy->required_size;
    }
    return manifest;
}

namespace {

std::string_view stem_of(std::string_view name) {
    return ends_with(name, kArchiveSuffix) ? name.substr(0, name.size() - kArchiveSuffix.size()) : name;
}

} // namespace

std::string applet_path(const ClientFile& file) {
    return "applet/" + std::string(stem_of(file.name)) + "." + md5_display(file.md5) +
           std::string(kArchiveSuffix);
}

std::string client_local_name(std::string_view archive_name) {
    const std::string_view stem = stem_of(archive_name);
    if (stem == "app.n3app") {
        return "dro_client.exe";
    }
    if (stem == "app64.n3app") {
        return "dro_client64.exe";
    }
    return std::string(stem);
}

bool is_installed(std::string_view archive_name) {
    const std::string local = client_local_name(archive_name);
    return ends_with(local, "64.exe") || ends_with(local, "64.dll");
}

std::optional<std::string> speed_test_path(const std::vector<ClientFile>& files) {
    const ClientFile* largest = nullptr;
    for (const auto& file : files) {
        if (largest == nullptr || file.size >= largest->size) {
            largest = &file;
        }
    }
    if (largest == nullptr) {
        return std::nullopt;
    }
    return applet_path(*largest);
}

// -------------------------------------------------------------------------------------------- install

namespace {

tfs::ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A plain file of the current user: another cache's copy may only become a hard link of ours when its owner
// cannot change it under us.
bool own_plain_file(tfs::FileSystem& fs, const Path& path) {
    auto meta = fs.metadata(path);
    return meta && meta->is_file() && meta->owner == ::geteuid();
}

bool archive_matches(tfs::FileSystem& fs, const Path& archive, const Md5Digest& md5) {
    auto bytes = fs.read(archive);
    return bytes && md5_digest(std::span<const std::uint8_t>(*bytes)) == md5;
}

struct Current {};
struct LinkFrom {
    Path dlcache; // another cache's client folder
};
struct Download {};
using Plan = std::variant<Current, LinkFrom, Download>;

Plan plan_file(tfs::FileSystem& fs, const Path& dl, const std::vector<Path>& other_caches,
               const std::string& archive, const std::string& local, const Md5Digest& md5) {
    if (archive_matches(fs, dl / archive, md5) && tfs::exists(fs, dl / local)) {
        return Current{};
    }
    for (const auto& cache : other_caches) {
        const Path other_dl = cache / "dlcache";
        if (own_plain_file(fs, other_dl / archive) && own_plain_file(fs, other_dl / local) &&
            archive_matches(fs, other_dl / archive, md5)) {
            return LinkFrom{other_dl};
        }
    }
    return Download{};
}

Result<> link_file(tfs::FileSystem& fs, const Path& dl, const Path& other_dl, const std::string& archive,
                   const std::string& local) {
    if (auto freed = launch::move_aside(dl / local, fs); !freed) {
        return freed;
    }
    if (auto linked = store::link_or_copy(other_dl / local, dl / local, fs); !linked) {
        return linked;
    }
    return store::link_or_copy(other_dl / archive, dl / archive, fs);
}

struct FileJob {
    mirror::Mirrors mirrors;
    Path dl;
    std::vector<Path> other_caches;
    ClientFile file;
    std::string local;
    http::ByteCounter bytes;
    InstallContext context;
};

Task<Result<>> install_client_file(const FileJob& job) {
    tfs::FileSystem* fs = job.context.fs;
    auto plan_job = [fs, dl = job.dl, others = job.other_caches, archive = job.file.name, local = job.local,
                     md5 = job.file.md5] { return plan_file(*fs, dl, others, archive, local, md5); };
    auto planned = co_await store::run_blocking(std::move(plan_job));
    if (!planned) {
        co_return std::unexpected(std::move(planned.error()));
    }
    if (std::holds_alternative<Current>(*planned)) {
        co_return Result<>{};
    }
    if (const auto* from = std::get_if<LinkFrom>(&*planned)) {
        auto link_job = [fs, dl = job.dl, other = from->dlcache, archive = job.file.name, local = job.local] {
            return link_file(*fs, dl, other, archive, local);
        };
        auto linked = co_await store::run_blocking(std::move(link_job));
        if (!linked) {
            co_return linked;
        }
        tlog::info(kLogTarget, "client file linked", tlog::field("archive", job.file.name));
        co_return Result<>{};
    }

    auto fetch = mirror::fetch_from_mirrors(job.mirrors, applet_path(job.file), job.bytes, job.file.md5,
                                            job.context.clock);
    auto body = co_await std::move(fetch);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    auto packed = std::make_shared<const std::string>(std::move(*body));
    auto unpack_job = [fs, packed, archive = job.file.name, target = job.dl / job.local,
                       copy = job.dl / job.file.name] {
        return store::unpack_nz2(as_bytes(*packed), archive, target, copy, *fs);
    };
    auto unpacked = co_await store::run_blocking(std::move(unpack_job));
    if (!unpacked) {
        co_return unpacked;
    }
    tlog::info(kLogTarget, "client file installed", tlog::field("archive", job.file.name));
    co_return Result<>{};
}

using Outcomes = mirror::detail::Arrivals<Result<>>;

Task<void> run_file(FileJob job, std::shared_ptr<Outcomes> outcomes) {
    auto work = install_client_file(job);
    auto result = co_await std::move(work);
    outcomes->push(std::move(result));
}

} // namespace

Task<Result<>> install_client(mirror::Mirrors mirrors, store::EnvFolders folders,
                              std::vector<ClientFile> files, http::ByteCounter bytes,
                              InstallContext context) {
    tfs::FileSystem* fs = context.fs;
    const Path dl = store::dlcache_dir(folders.env_dir);
    if (auto made = fs->create_dirs(dl); !made) {
        co_return std::unexpected(NetError::Io{dl, made.error()});
    }
    auto clear_job = [fs, dl] { return store::clear_partials_blocking(dl, *fs); };
    auto cleared = co_await store::run_blocking(std::move(clear_job));
    if (!cleared) {
        co_return cleared;
    }
    if (!bytes) {
        bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    }

    // One job per client file: a repeated archive name or local name would make two writers of one file.
    std::vector<FileJob> jobs;
    std::set<std::string> archives;
    std::set<std::string> locals;
    for (auto& file : files) {
        if (!is_installed(file.name)) {
            continue;
        }
        std::string local = client_local_name(file.name);
        if (!archives.insert(file.name).second || !locals.insert(local).second) {
            continue;
        }
        jobs.push_back(
            FileJob{mirrors, dl, folders.other_caches, std::move(file), std::move(local), bytes, context});
    }

    const auto ex = co_await asio::this_coro::executor;
    auto outcomes = std::make_shared<Outcomes>();
    std::vector<rt::ScopedTask<void>> running;
    running.reserve(jobs.size());
    std::size_t started = 0;
    const auto start_next = [&] {
        running.emplace_back(rt::spawn(ex, run_file(std::move(jobs[started]), outcomes)));
        ++started;
    };
    while (started < jobs.size() && started < kParallelFiles) {
        start_next();
    }
    for (std::size_t finished = 0; finished < jobs.size(); ++finished) {
        auto wait = outcomes->next();
        auto outcome = co_await std::move(wait);
        if (!outcome) {
            // Dropping `running` abandons the files still in progress.
            co_return outcome;
        }
        if (started < jobs.size()) {
            start_next();
        }
    }
    co_return Result<>{};
}

} // namespace tovrin_net::install
