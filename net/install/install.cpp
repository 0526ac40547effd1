#include "net/install/install.hpp"

#include "core/log/log.hpp"
#include "net/launch/launch.hpp"
#include "net/store/store.hpp"

#include <asio/this_coro.hpp>

#include <unistd.h>

#include <set>
#include <utility>
#include <variant>

namespace tovrin_net::install {

namespace tlog = tovrin_core::log;
namespace rt = tovrin_core::runtime;
namespace tfs = tovrin_core::fs;
using Path = std::filesystem::path;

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

// Held by every file job of one install and by each piece of blocking work it starts: the install answers
// only once the last holder is gone. An aborted job unwinds at once, but its blocking work runs on; a
// failed install that answered before that work ended would leave it writing into the client folder, with
// the caller's file system, after the caller has moved on.
using JobsLease = std::shared_ptr<const rt::OneshotSender<bool>>;

struct FileJob {
    mirror::Mirrors mirrors;
    Path dl;
    std::vector<Path> other_caches;
    ClientFile file;
    std::string local;
    http::ByteCounter bytes;
    const services::Services* services = nullptr;
    JobsLease lease;
};

Task<Result<>> install_client_file(FileJob job) {
    tfs::FileSystem* fs = job.services->fs;
    auto plan_job = [fs, lease = job.lease, dl = job.dl, others = job.other_caches, archive = job.file.name,
                     local = job.local,
                     md5 = job.file.md5] { return plan_file(*fs, dl, others, archive, local, md5); };
    auto planned = co_await store::run_blocking(std::move(plan_job));
    if (!planned) {
        co_return std::unexpected(std::move(planned.error()));
    }
    if (std::holds_alternative<Current>(*planned)) {
        co_return Result<>{};
    }
    if (const auto* from = std::get_if<LinkFrom>(&*planned)) {
        auto link_job = [fs, lease = job.lease, dl = job.dl, other = from->dlcache, archive = job.file.name,
                         local = job.local] { return link_file(*fs, dl, other, archive, local); };
        auto linked = co_await store::run_blocking(std::move(link_job));
        if (!linked) {
            co_return linked;
        }
        tlog::info(kLogTarget, "client file linked", tlog::field("archive", job.file.name));
        co_return Result<>{};
    }

    auto fetch = mirror::fetch_from_mirrors(job.mirrors, applet_path(job.file), job.bytes, job.file.md5,
                                            *job.services);
    auto body = co_await std::move(fetch);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    auto packed = std::make_shared<const std::string>(std::move(*body));
    auto unpack_job = [fs, lease = job.lease, packed, archive = job.file.name, target = job.dl / job.local,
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

} // namespace

Task<Result<>> install_client(mirror::Mirrors mirrors, store::EnvFolders folders,
                              std::vector<ClientFile> files, http::ByteCounter bytes,
                              const services::Services& services) {
    tfs::FileSystem* fs = services.fs;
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
    // The first failure ends the install; the files still in progress are abandoned, and the install
    // answers once their work has stopped.
    auto [jobs_left, jobs_gone] = rt::oneshot<bool>();
    auto lease = std::make_shared<const rt::OneshotSender<bool>>(std::move(jobs_left));
    rt::TaskGroup<Result<>> installs(co_await asio::this_coro::executor, kParallelFiles);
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
        installs.spawn(install_client_file(FileJob{mirrors, dl, folders.other_caches, std::move(file),
                                                   std::move(local), bytes, &services, lease}));
    }
    lease.reset();
    auto joined = rt::join_until_error(installs);
    auto result = co_await std::move(joined);
    installs.abort(); // drops the files not started yet, and with them their leases
    auto gone = jobs_gone.receive();
    (void)co_await std::move(gone);
    co_return result;
}

} // namespace tovrin_net::install
