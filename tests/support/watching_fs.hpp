// A file system that forwards to the real one and watches its writes: whether the last one asked for a
// flush, how many writes began and ended, the most writers that were inside one file at the same time (a
// write can be slowed down to widen the window in which two writers would meet), and a switch that makes
// every write throw. A file written piece by piece is one write, from its creation (where the delay falls
// and which never flushes) to its close or drop; with the switch on, its creation and appends throw.
#pragma once

#include "core/fs/fs.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tovrin_test {

namespace tfs = tovrin_core::fs;

class WatchingFs final : public tfs::FileSystem {
  public:
    std::atomic<int> max_inside{0};
    std::atomic<int> writes_started{0}; // writes that have begun, ended or not
    std::atomic<int> writes_ended{0};
    std::atomic<bool> last_sync{false};
    std::chrono::microseconds write_delay{0};
    bool throw_on_write = false;

    tfs::IoResult<> hard_link(const tfs::Path& from, const tfs::Path& to) override;
    tfs::IoResult<> rename(const tfs::Path& from, const tfs::Path& to) override;
    tfs::IoResult<> remove_file(const tfs::Path& path) override;
    tfs::IoResult<tfs::Bytes> read(const tfs::Path& path) override;
    tfs::IoResult<> write(const tfs::Path& path, tfs::ByteView bytes, bool sync) override;
    tfs::IoResult<std::unique_ptr<tfs::WriteStream>> create(const tfs::Path& path) override;
    tfs::IoResult<std::vector<tfs::DirEntry>> list_dir(const tfs::Path& path) override;
    tfs::IoResult<tfs::Metadata> metadata(const tfs::Path& path) override;
    tfs::IoResult<> set_modified(const tfs::Path& path, tfs::FileTime time) override;
    tfs::IoResult<> create_dirs(const tfs::Path& path) override;

  private:
    class Stream;
    // Throws when asked to, counts the write as begun and waits the delay.
    void begin_write(const tfs::Path& path, bool sync);
    void end_write(const tfs::Path& path);

    std::mutex mutex_;
    std::map<std::string, int> inside_;
};

} // namespace tovrin_test
