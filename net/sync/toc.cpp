/*
 * Turns a content path and digest into the file's stored bytes, and stored tables of contents into
 * entry lists. A table load first makes the cache file current, then unpacks and parses its bytes
 * on a blocking thread. Calls for one target meet in a process-wide map of claims under one mutex:
 * the first does the work, the rest receive its result, errors included. The digest is compared
 * with the bytes as stored, before any unpacking.
 */
#include "net/sync/toc.hpp"

#include "core/text/text.hpp"
#include "net/store/folders.hpp"
#include "net/store/formats.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace tovrin_net::sync {

namespace rt = tovrin_core::runtime;
namespace tfs = tovrin_core::fs;

// ------------------------------------------------------------------------------------------- parser

namespace {

// Whether the line holds only Unicode white space. Bytes that are not UTF-8 are not white space.
bool is_blank(std::string_view line) {
    // An empty line never enters the loop and counts as blank.
    std::size_t i = 0;
    while (i < line.size()) {
        const auto b0 = static_cast<unsigned char>(line[i]);
        char32_t cp = 0;
        std::size_t len = 0;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            len = 3;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the line is refused here, before the loop below could
        // read past the view.
        if (i + len > line.size()) {
            return false;
        }
        // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000,
        // the ideographic space.
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(line[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!tovrin_core::text::is_white_space(cp)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Splits one line into exactly three fields and checks them in the order kind, path, digest, so a
// line with several bad fields reports the first of these. `n` is only carried into the errors.
std::expected<TocEntry, TocError> parse_line(std::string_view line, std::size_t n) {
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = line.find('|', from);
        if (bar == std::string_view::npos) {
            fields.push_back(line.substr(from));
            break;
        }
        fields.push_back(line.substr(from, bar - from));
        from = bar + 1;
        // A fourth field already proves the line wrong, so splitting stops there; a long line full
        // of bars never yields more than four fields.
        if (fields.size() > 3) {
            break;
        }
    }
    if (fields.size() != 3) {
        return std::unexpected(TocError::Format{n});
    }
    const auto kind = entry_kind_from_letter(fields[1]);
    if (!kind) {
        // The letter is copied into the error because the fields are views into a text that the
        // caller may free.
        return std::unexpected(TocError::Kind{std::string(fields[1]), n});
    }
    auto path = validate_rel_path(fields[0]);
    if (!path) {
        return std::unexpected(TocError::Path{std::move(path.error()), n});
    }
    auto md5 = parse_md5_hex(fields[2]);
    if (!md5) {
        return std::unexpected(TocError::Md5{std::move(md5.error()), n});
    }
    return TocEntry{std::move(*path), *md5, *kind};
}

} // namespace

std::expected<std::vector<TocEntry>, TocError> parse_toc(std::string_view text) {
    std::vector<TocEntry> entries;
    std::size_t n = 0;
    std::size_t from = 0;
    // A final LF starts no extra line: "a\n" ends with `from` at 2, the size of the text, after
    // one line.
    while (from < text.size()) {
        const std::size_t lf = text.find('\n', from);
        std::string_view line =
            lf == std::string_view::npos ? text.substr(from) : text.substr(from, lf - from);
        from = lf == std::string_view::npos ? text.size() : lf + 1;
        ++n;
        if (is_blank(line)) {
            continue;
        }
        // A CR left in place would become part of the digest field, the last one on the line.
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        auto entry = parse_line(line, n);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<std::vector<TocEntry>> read_toc_file(std::string_view stored, std::string_view name) {
    const tfs::ByteView bytes(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
    auto unpacked = store::unpack_container(bytes);
    if (!unpacked) {
        return std::unexpected(NetError::Container{std::string(name), std::move(unpacked.error())});
    }
    // A view into `unpacked`, which has to stay alive until parsing is done.
    const std::string_view text(reinterpret_cast<const char*>(unpacked->data()), unpacked->size());
    if (!tovrin_core::text::is_valid_utf8(text)) {
        return std::unexpected(NetError::Toc{std::string(name), TocError::NotUtf8{}});
    }
    auto entries = parse_toc(text);
    if (!entries) {
        return std::unexpected(NetError::Toc{std::string(name), std::move(entries.error())});
    }
    return std::move(*entries);
}

std::optional<Path> find_cached_copy(const std::vector<store::DirListing>& listings, std::string_view name) {
    // The order of the listings decides between several caches; only names are compared here, and
    // the content is checked later in `read_checked`.
    for (const auto& listing : listings) {
        if (!listing.names.empty() && listing.names.contains(std::string(name))) {
            return listing.dir / std::string(name);
        }
    }
    return std::nullopt;
}

std::string content_server_path(std::string_view path, const Md5Digest& md5) {
    return "cdndata/" + std::string(path) + "." + md5_display(md5) + ".nz";
}

// ------------------------------------------------------------------------------------- ensure_file

namespace {

using FileResult = Result<std::string>;

// Calls for one target file that run at the same time share the first one's work. The first caller holds
// the claim; the others wait for its result. A holder that is aborted gives no result, and its waiters
// start over (one of them becomes the holder).
struct Claim {
    std::vector<rt::OneshotSender<FileResult>> waiters;
};

// Guards the map and the waiter list of every claim in it. It is held only for short map and list
// work, never across a co_await.
std::mutex g_claims_mutex;
// Keyed by the normalized target path; an entry exists only while its holder is working.
std::map<std::string, std::shared_ptr<Claim>> g_claims;

// Ties a claim to the holder's coroutine frame. If the frame is destroyed before `finish`, the
// destructor removes the claim and drops the senders, which wakes the waiters without a result.
class ClaimHold {
  public:
    ClaimHold(std::string key, std::shared_ptr<Claim> claim)
        : key_(std::move(key)), claim_(std::move(claim)) {}
    ClaimHold(const ClaimHold&) = delete;
    ClaimHold& operator=(const ClaimHold&) = delete;
    ~ClaimHold() { (void)release(); }

    void finish(const FileResult& result) {
        // The claim leaves the map before the results are sent, so a call arriving from now on
        // starts its own work, and sending happens without the mutex.
        for (auto& waiter : release()) {
            (void)waiter.send(result);
        }
    }

  private:
    std::vector<rt::OneshotSender<FileResult>> release() {
        // Declared before the lock so that the mutex is released first when the scope ends.
        std::vector<rt::OneshotSender<FileResult>> waiters;
        std::lock_guard lock(g_claims_mutex);
        // After the first release `claim_` is null and later ones do nothing. Without this test
        // the destructor, running after `finish`, could erase a newer claim that another call has
        // made for the same key.
        if (claim_) {
            g_claims.erase(key_);
            waiters = std::move(claim_->waiters);
            claim_.reset();
        }
        return waiters;
    }

    std::string key_;
    std::shared_ptr<Claim> claim_;
};

tfs::ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The candidate's bytes when they can be read and have the digest; a copy in another cache must also be a
// plain file of the current user.
std::optional<std::string> read_checked(tfs::FileSystem& fs, const Path& file, bool own_cache,
                                        const Md5Digest& md5) {
    if (!own_cache) {
        auto meta = fs.metadata(file);
        if (!meta || !meta->is_file() || meta->owner != ::geteuid()) {
            return std::nullopt;
        }
    }
    auto bytes = fs.read(file);
    // An unreadable file and a wrong digest give the same empty result, which sends the caller on
    // to the download.
    if (!bytes || md5_digest(std::span<const std::uint8_t>(*bytes)) != md5) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

// Called before the link or write starts, so the counter also rises for an attempt that then fails
// or is aborted. The counter is optional.
void note_change(const CacheSources& s) {
    if (s.changes) {
        s.changes->fetch_add(1);
    }
}

// Does the work for one target and relies on the caller holding its claim. The reference
// parameters live in the caller's frame, which outlasts this task.
Task<FileResult> ensure_unclaimed(const CacheSources& s, const std::string& path, const Md5Digest& md5,
                                  const std::string& name, const Path& target,
                                  const services::Services& services) {
    tfs::FileSystem* fs = services.fs;
    std::optional<Path> candidate;
    // A name in the local listing settles the candidate: the other caches are then not searched,
    // and a copy that fails its check leads to the download.
    if (s.local_names && s.local_names->contains(name)) {
        candidate = target;
    } else if (s.other_caches) {
        candidate = find_cached_copy(*s.other_caches, name);
    }
    if (candidate) {
        const bool own = *candidate == target;
        // The job owns copies of the path and digest and holds the bare file system pointer,
        // because a blocking job may still run after this coroutine is gone.
        auto read_job = [fs, file = *candidate, own, md5] { return read_checked(*fs, file, own, md5); };
        auto read = co_await rt::spawn_blocking(std::move(read_job));
        // The outer test covers a job that gave no result, the inner one a copy that was refused.
        if (read && *read) {
            if (own) {
                co_return std::move(**read);
            }
            note_change(s);
            auto link_job = [fs, from = *candidate, to = target] {
                return store::link_or_copy(from, to, *fs);
            };
            auto linked = co_await store::run_blocking(std::move(link_job));
            if (!linked) {
                // A failed link ends the call with its error; the download is not tried.
                co_return std::unexpected(std::move(linked.error()));
            }
            if (s.linked) {
                s.linked->fetch_add(1);
            }
            co_return std::move(**read);
        }
    }

    // The byte counter is optional in the sources, so a private one stands in and the fetch always
    // has one to add to.
    auto counter = s.bytes_done ? s.bytes_done : std::make_shared<std::atomic<std::uint64_t>>(0);
    auto fetch =
        mirror::fetch_from_mirrors(s.mirrors, content_server_path(path, md5), counter, md5, services);
    auto body = co_await std::move(fetch);
    if (!body) {
        co_return std::unexpected(std::move(body.error()));
    }
    // Shared with the write job, so the bytes stay alive for a write that outlasts an aborted
    // call.
    auto shared = std::make_shared<const std::string>(std::move(*body));
    note_change(s);
    auto write_job = [fs, to = target, shared] { return store::write_atomic(to, as_bytes(*shared), *fs); };
    auto written = co_await store::run_blocking(std::move(write_job));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return *shared;
}

} // namespace

Task<Result<std::string>> ensure_file(CacheSources sources, std::string path, Md5Digest md5,
                                      const services::Services& services) {
    const std::string name = store::flat_cache_name(path, md5);
    const Path target = store::path_join(sources.env_dir / std::string(store::kCacheFolderName), name);
    // Normalizing makes spellings such as "env/./x" and "env/x" meet in one claim.
    const std::string key = target.lexically_normal().string();
    for (;;) {
        std::optional<rt::OneshotReceiver<FileResult>> waiting;
        std::shared_ptr<Claim> mine;
        {
            // Lookup and registration happen under one lock, so a waiter cannot join a claim whose
            // list has already been taken, and two callers cannot both become holder.
            std::lock_guard lock(g_claims_mutex);
            auto it = g_claims.find(key);
            if (it != g_claims.end()) {
                auto [tx, rx] = rt::oneshot<FileResult>();
                it->second->waiters.push_back(std::move(tx));
                waiting.emplace(std::move(rx));
            } else {
                mine = std::make_shared<Claim>();
                g_claims.emplace(key, mine);
            }
        }
        if (waiting) {
            // A waiter takes the holder's result as it is, success or error; its own sources and
            // counters are not used.
            auto shared = co_await waiting->receive();
            if (shared) {
                co_return std::move(*shared);
            }
            continue; // the holder was aborted
        }
        // From here every way out, including destruction during the co_await below, gives the
        // claim up.
        ClaimHold hold(key, std::move(mine));
        auto work = ensure_unclaimed(sources, path, md5, name, target, services);
        auto result = co_await std::move(work);
        hold.finish(result);
        co_return result;
    }
}

Task<Result<std::vector<TocEntry>>> load_toc(CacheSources sources, std::string path, Md5Digest md5,
                                             const services::Services& services) {
    // `path` is copied here because the parse job below still needs it as the name in its errors.
    auto ensure = ensure_file(std::move(sources), path, md5, services);
    auto stored = co_await std::move(ensure);
    if (!stored) {
        co_return std::unexpected(std::move(stored.error()));
    }
    auto job = [bytes = std::move(*stored), name = std::move(path)] { return read_toc_file(bytes, name); };
    co_return co_await store::run_blocking(std::move(job));
}

} // namespace tovrin_net::sync
