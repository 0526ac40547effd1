// A file system that forwards to another one and fails chosen operations on chosen paths with a chosen
// error number, recording every call. Tests run as root, so permissions cannot make an operation fail.
// A file written piece by piece counts as writing: `Op::Write` covers creating it and each of its appends,
// so a fault on a path's writes hits either way of writing it; `Op::Close` fails its close (after closing
// it). Files without a name are refused unless `unnamed` is set: then their creation and appends count as
// writing to the folder, and naming one counts as a hard link from the folder.
#pragma once

#include "core/fs/fs.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_test {

namespace tfs = tovrin_core::fs;

class FaultyFs final : public tfs::FileSystem {
  public:
    enum class Op {
        HardLink,
        Rename,
        RemoveFile,
        Read,
        Write,
        ListDir,
        Metadata,
        SetModified,
        CreateDirs,
        Close
    };

    explicit FaultyFs(tfs::FileSystem& inner = tfs::real_fs()) : inner_(inner) {}

    // Whether files without a name are made (by the inner file system).
    bool unnamed = false;

    // Fails `op` whenever one of its paths contains `needle` (every path when empty) with `error_number`,
    // `times` times (-1: every time).
    void fail(Op op, std::string needle, int error_number, int times = -1);
    void clear_faults();
    [[nodiscard]] int calls(Op op) const;

    tfs::IoResult<> hard_link(const tfs::Path& from, const tfs::Path& to) override;
    tfs::IoResult<> rename(const tfs::Path& from, const tfs::Path& to) override;
    tfs::IoResult<> remove_file(const tfs::Path& path) override;
    tfs::IoResult<tfs::Bytes> read(const tfs::Path& path) override;
    tfs::IoResult<> write(const tfs::Path& path, tfs::ByteView bytes, bool sync) override;
    tfs::IoResult<std::unique_ptr<tfs::WriteStream>> create(const tfs::Path& path) override;
    tfs::IoResult<std::unique_ptr<tfs::WriteStream>> create_unnamed(const tfs::Path& folder) override;
    tfs::IoResult<std::vector<tfs::DirEntry>> list_dir(const tfs::Path& path) override;
    tfs::IoResult<tfs::Metadata> metadata(const tfs::Path& path) override;
    tfs::IoResult<> set_modified(const tfs::Path& path, tfs::FileTime time) override;
    tfs::IoResult<> create_dirs(const tfs::Path& path) override;

  private:
    class Stream;
    struct Fault {
        Op op;
        std::string needle;
        int error_number;
        int times;
    };
    // The injected error for this call, if any; counts the call.
    std::optional<tovrin_core::error::IoError> injected(Op op, const tfs::Path& a, const tfs::Path& b = {});

    tfs::FileSystem& inner_;
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<int> calls_ = std::vector<int>(10, 0);
};

} // namespace tovrin_test
