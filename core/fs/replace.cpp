#include "core/fs/replace.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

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

  private:
    // One target reached through two spellings ("a/./b", a relative path) is still one target.
    static std::string key_of(const Path& target) {
        std::error_code ec;
        Path full = std::filesystem::absolute(target, ec);
        return (ec ? target : full).lexically_normal().native();
    }

    void release(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            held_.erase(key);
        }
        released_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> held_;
};

TargetClaims& claims() {
    static TargetClaims instance;
    return instance;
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
    auto renamed = fs.rename(tmp, target);
    if (renamed) {
        return {};
    }
    if (auto removed = fs.remove_file(tmp); !removed) {
        tlog::warn(how.log_target, "temp file left behind", tlog::field("path", text::lossy_path(tmp)),
                   tlog::field("error", removed.error().display()));
    }
    return std::unexpected(FileError{target, renamed.error()});
}

FileResult<> write_atomic_flushed(FileSystem& fs, const Path& target, ByteView bytes) {
    return write_atomic(fs, target, bytes, AtomicWrite{.flush = true});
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
