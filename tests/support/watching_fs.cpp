/*
 * Passes file operations to the real file system and brackets the writing ones with begin_write
 * and end_write, so that a test can see whether writers overlap. A whole-file write makes both
 * calls itself; a streamed one begins in create and ends in Stream. The counts per file are kept
 * under a mutex, while the totals are atomics that a test can read without it.
 */
#include "tests/support/watching_fs.hpp"

#include <stdexcept>
#include <thread>

namespace tovrin_test {

namespace {
tfs::FileSystem& real() {
    return tfs::real_fs();
}
} // namespace

tfs::IoResult<> WatchingFs::hard_link(const tfs::Path& from, const tfs::Path& to) {
    return real().hard_link(from, to);
}
tfs::IoResult<> WatchingFs::rename(const tfs::Path& from, const tfs::Path& to) {
    return real().rename(from, to);
}
tfs::IoResult<> WatchingFs::remove_file(const tfs::Path& path) {
    return real().remove_file(path);
}
tfs::IoResult<tfs::Bytes> WatchingFs::read(const tfs::Path& path) {
    return real().read(path);
}

void WatchingFs::begin_write(const tfs::Path& path, bool sync) {
    // Throws before any counter changes, so a refused write needs no matching end_write.
    if (throw_on_write) {
        throw std::runtime_error("disk on fire");
    }
    last_sync = sync;
    writes_started.fetch_add(1);
    int now = 0;
    {
        std::lock_guard lock(mutex_);
        // A new key starts at 0, so the first writer gets 1 and a second one on the same path 2.
        // Paths are compared as text, so two spellings of one file are counted apart.
        now = ++inside_[path.native()];
    }
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop goes on only
    // while now is larger: with now 2 and seen 1 it stores 2, but if another thread has stored 3
    // meanwhile, it stops.
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    // The wait is outside the lock, so other writers can enter and be counted meanwhile.
    std::this_thread::sleep_for(write_delay);
}

void WatchingFs::end_write(const tfs::Path& path) {
    {
        std::lock_guard lock(mutex_);
        --inside_[path.native()];
    }
    writes_ended.fetch_add(1);
}

tfs::IoResult<> WatchingFs::write(const tfs::Path& path, tfs::ByteView bytes, bool sync) {
    begin_write(path, sync);
    auto written = real().write(path, bytes, sync);
    end_write(path);
    return written;
}

// The write it stands for ends at its close, or at its drop when it is never closed.
class WatchingFs::Stream final : public tfs::WriteStream {
  public:
    Stream(WatchingFs& owner, tfs::Path path, std::unique_ptr<tfs::WriteStream> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
    ~Stream() override { end(); }

    tfs::IoResult<> append(tfs::ByteView bytes) override {
        if (owner_.throw_on_write) {
            throw std::runtime_error("disk on fire");
        }
        return inner_->append(bytes);
    }
    tfs::IoResult<> close() override {
        // The inner stream closes first, so the write still counts as in progress until that is
        // done.
        auto closed = inner_->close();
        end();
        return closed;
    }

  private:
    // Reached from both close and the destructor; the flag makes sure the write is counted as
    // ended once.
    void end() {
        if (!ended_) {
            ended_ = true;
            owner_.end_write(path_);
        }
    }

    // Must outlive the stream, whose destructor may still call end_write on it.
    WatchingFs& owner_;
    tfs::Path path_;
    std::unique_ptr<tfs::WriteStream> inner_;
    bool ended_ = false;
};

tfs::IoResult<std::unique_ptr<tfs::WriteStream>> WatchingFs::create(const tfs::Path& path) {
    begin_write(path, false);
    auto inner = real().create(path);
    if (!inner) {
        // No Stream exists yet to end the write, so a failed creation ends it here.
        end_write(path);
        return std::unexpected(inner.error());
    }
    return std::make_unique<Stream>(*this, path, std::move(*inner));
}

tfs::IoResult<std::vector<tfs::DirEntry>> WatchingFs::list_dir(const tfs::Path& path) {
    return real().list_dir(path);
}
tfs::IoResult<tfs::Metadata> WatchingFs::metadata(const tfs::Path& path) {
    return real().metadata(path);
}
tfs::IoResult<> WatchingFs::set_modified(const tfs::Path& path, tfs::FileTime time) {
    return real().set_modified(path, time);
}
tfs::IoResult<> WatchingFs::create_dirs(const tfs::Path& path) {
    return real().create_dirs(path);
}

} // namespace tovrin_test
