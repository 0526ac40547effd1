#include "core/fs/replace.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tovrin_core::fs {

namespace tlog = tovrin_core::log;

namespace {

// Writers of one target inside the process take turns: they would otherwise share its temporary file, and
// one writer's rename could publish the other's half-written bytes.
class TargetClaims {
  public:
    class Claim {
      public:
        Claim(TargetClaims& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { owner_.release(key_); }

      private:
        TargetClaims& owner_;
        std::string key_;
    };

    // Waits until no other writer holds the target, then holds it until the claim ends.
    Claim claim(const Path& target) {
        std::string key = key_of(target);
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return !held_.contains(key); });
        held_.insert(key);
        return Claim(*this, std::move(key));
    }

    // Holds the target when no other writer does, without waiting: the key to release, or nothing.
    std::optional<std::string> try_claim(const Path& target) {
        std::string key = key_of(target);
        std::lock_guard lock(mutex_);
        if (!held_.insert(key).second) {
            return std::nullopt;
        }
        return key;
    }

    void release(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(key);
        }
        released_.notify_all();
    }

  private:
    // One target reached through two spellings ("a/./b", a relative path) is still one target.
    static std::string key_of(const Path& target) {
        if (already_normal(target)) {
            return target.native(); // the common case, without the normalisation's allocations
        }
        std::error_code ec;
        Path full = std::filesystem::absolute(target, ec);
        return (ec ? target : full).lexically_normal().native();
    }

    // An absolute path with no empty, "." or ".." part, written with the preferred separator only: its
    // normal form is itself.
    static bool already_normal(const Path& target) {
        using Char = Path::value_type;
        constexpr Char separator = Path::preferred_separator;
        const std::basic_string_view<Char> text = target.native();
        if (!target.is_absolute() || (separator != Char('/') && text.find(Char('/')) != text.npos)) {
            return false;
        }
        const auto root = text.find(separator);
        if (root == text.npos) {
            return false;
        }
        for (std::size_t start = root + 1; start <= text.size();) {
            const auto end = std::min(text.find(separator, start), text.size());
            const auto part = text.substr(start, end - start);
            if (part.empty() || part == std::basic_string_view<Char>(dot_, 1) ||
                part == std::basic_string_view<Char>(dot_, 2)) {
                return false;
            }
            start = end + 1;
        }
        return true;
    }

    static constexpr Path::value_type dot_[] = {'.', '.'};

    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> held_;
};

TargetClaims& claims() {
    static TargetClaims instance;
    return instance;
}

void remove_or_warn(FileSystem& fs, const Path& tmp, std::string_view log_target) {
    if (auto removed = fs.remove_file(tmp); !removed) {
        tlog::warn(log_target, "temp file left behind", tlog::field("path", text::lossy_path(tmp)),
                   tlog::field("error", removed.error().display()));
    }
}

// Gives the finished temporary file the target's name; when that fails, the temporary file goes.
FileResult<> rename_into_place(FileSystem& fs, const Path& tmp, const Path& target,
                               std::string_view log_target) {
    auto renamed = fs.rename(tmp, target);
    if (renamed) {
        return {};
    }
    remove_or_warn(fs, tmp, log_target);
    return std::unexpected(FileError{target, renamed.error()});
}

// A name of the writer's own for a target whose shared temporary name another writer holds: unique within
// the process, which is the only writer of its folders.
Path own_part_path(const Path& target) {
    static std::atomic<std::uint64_t> next{0};
    Path tmp = target;
    tmp += "." + std::to_string(next.fetch_add(1, std::memory_order_relaxed)) + std::string(kPartSuffix);
    return tmp;
}

} // namespace

Path part_path(const Path& target) {
    Path tmp = target;
    tmp += std::string(kPartSuffix);
    return tmp;
}

FileResult<> write_atomic(FileSystem& fs, const Path& target, ByteView bytes, const AtomicWrite& how) {
    const auto claim = claims().claim(target);
    const Path tmp = part_path(target);
    if (auto written = fs.write(tmp, bytes, how.flush); !written) {
        return std::unexpected(FileError{tmp, written.error()});
    }
    if (how.modified) {
        if (auto timed = fs.set_modified(tmp, *how.modified); !timed) {
            return std::unexpected(FileError{tmp, timed.error()});
        }
    }
    return rename_into_place(fs, tmp, target, how.log_target);
}

FileResult<> write_atomic_flushed(FileSystem& fs, const Path& target, ByteView bytes) {
    return write_atomic(fs, target, bytes, AtomicWrite{.flush = true});
}

FileResult<AtomicWriter> AtomicWriter::open(FileSystem& fs, const Path& target, std::string_view log_target) {
    // Built first, so that its end lets the claim go however the creation below fails.
    AtomicWriter writer(fs, target, log_target);
    if (auto key = claims().try_claim(target)) {
        writer.claim_ = std::move(*key);
        writer.temporary_ = part_path(target);
    } else {
        writer.temporary_ = own_part_path(target);
    }
    // A file without a name, where the file system has them: it takes the target's name in one step at the
    // commit, and the folder never holds the temporary name (on a folder that many threads fill, the
    // creation and the rename of a named one are what costs most).
    if (auto unnamed = fs.create_unnamed(target.parent_path())) {
        writer.stream_ = std::move(*unnamed);
        writer.unnamed_ = true;
        return writer;
    }
    auto stream = fs.create(writer.temporary_);
    if (!stream) {
        return std::unexpected(FileError{writer.temporary_, stream.error()});
    }
    writer.stream_ = std::move(*stream);
    writer.pending_ = true;
    return writer;
}

AtomicWriter::AtomicWriter(FileSystem& fs, const Path& target, std::string_view log_target)
    : fs_(&fs), target_(target), log_target_(log_target) {}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : fs_(other.fs_), target_(std::move(other.target_)), temporary_(std::move(other.temporary_)),
      stream_(std::move(other.stream_)), unnamed_(other.unnamed_),
      pending_(std::exchange(other.pending_, false)), claim_(std::exchange(other.claim_, std::string())),
      log_target_(other.log_target_) {}

AtomicWriter& AtomicWriter::operator=(AtomicWriter&& other) noexcept {
    if (this != &other) {
        abandon();
        fs_ = other.fs_;
        target_ = std::move(other.target_);
        temporary_ = std::move(other.temporary_);
        stream_ = std::move(other.stream_);
        unnamed_ = other.unnamed_;
        pending_ = std::exchange(other.pending_, false);
        claim_ = std::exchange(other.claim_, std::string());
        log_target_ = other.log_target_;
    }
    return *this;
}

AtomicWriter::~AtomicWriter() {
    abandon();
}

FileResult<> AtomicWriter::append(ByteView bytes) {
    if (!stream_) {
        return std::unexpected(FileError{temporary_, IoError::from_errno(EBADF)});
    }
    if (auto written = stream_->append(bytes); !written) {
        return std::unexpected(FileError{temporary_, written.error()});
    }
    return {};
}

FileResult<> AtomicWriter::commit() {
    if (!stream_) {
        return std::unexpected(FileError{temporary_, IoError::from_errno(EBADF)});
    }
    if (unnamed_) {
        return commit_unnamed();
    }
    // Closed here, the stream is gone for good: a failed close leaves the temporary file for the drop.
    auto closed = std::exchange(stream_, nullptr)->close();
    if (!closed) {
        return std::unexpected(FileError{temporary_, closed.error()});
    }
    pending_ = false;
    auto renamed = rename_into_place(*fs_, temporary_, target_, log_target_);
    release_claim();
    return renamed;
}

FileResult<> AtomicWriter::commit_unnamed() {
    auto stream = std::exchange(stream_, nullptr);
    // The file goes with its close; the error that matters is the one that stopped it.
    const auto give_up = [&](const Path& named, IoError error) -> FileResult<> {
        (void)stream->close();
        release_claim();
        return std::unexpected(FileError{named, std::move(error)});
    };
    auto linked = stream->link(target_);
    if (linked) {
        auto closed = stream->close();
        release_claim();
        if (!closed) {
            // Named before the close could tell that its bytes are not all there: the name is new (the link
            // takes no existing one), and it goes.
            remove_or_warn(*fs_, target_, log_target_);
            return std::unexpected(FileError{target_, closed.error()});
        }
        return {};
    }
    if (linked.error().os_code != EEXIST) {
        return give_up(target_, linked.error());
    }
    // The target exists: the file takes the temporary name, which is then renamed over the target, so that
    // a reader sees the old file or the new one. A file under that name is a leftover of an earlier run
    // (this writer holds the name within the process), and makes room.
    auto named = stream->link(temporary_);
    if (!named && named.error().os_code == EEXIST) {
        (void)fs_->remove_file(temporary_);
        named = stream->link(temporary_);
    }
    if (!named) {
        return give_up(temporary_, named.error());
    }
    // From here on it is a named temporary file like any other.
    stream_ = std::move(stream);
    unnamed_ = false;
    pending_ = true;
    return commit();
}

void AtomicWriter::abandon() noexcept {
    if (stream_) {
        // Its error is of no use: the file is removed anyway.
        (void)std::exchange(stream_, nullptr)->close();
    }
    if (pending_) {
        pending_ = false;
        remove_or_warn(*fs_, temporary_, log_target_);
    }
    release_claim();
}

void AtomicWriter::release_claim() noexcept {
    if (!claim_.empty()) {
        claims().release(std::exchange(claim_, std::string()));
    }
}

Path moved_aside_name(const Path& path, int slot) {
    Path name = path;
    name += "." + std::to_string(slot) + std::string(kOldSuffix);
    return name;
}

IoResult<> move_aside(FileSystem& fs, const Path& path) {
    auto removed = fs.remove_file(path);
    if (removed || removed.error().is_not_found()) {
        return {};
    }
    // The deletion's own error is not reported: what matters is whether the path can be freed at all.
    IoError last = removed.error();
    for (int slot = 0; slot < kMoveAsideSlots; ++slot) {
        auto renamed = fs.rename(path, moved_aside_name(path, slot));
        if (renamed) {
            return {};
        }
        last = renamed.error();
    }
    return std::unexpected(last);
}

} // namespace tovrin_core::fs
