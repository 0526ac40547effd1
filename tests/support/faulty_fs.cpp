/*
 * Puts a fault check in front of an inner file system. An operation first goes through one shared
 * check, which counts it and looks for a matching fault; on a match the caller gets the error and
 * the inner file system is not called, so nothing on disk changes. Closing a stream is the
 * exception. Streams handed out by the create methods report back to the same check, so faults
 * added or cleared after a file was opened still affect it. A mutex guards the fault list and the
 * counters, but is not held during the inner call.
 */
#include "tests/support/faulty_fs.hpp"

namespace tovrin_test {

void FaultyFs::fail(Op op, std::string needle, int error_number, int times) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{op, std::move(needle), error_number, times});
}

// Call counts stay as they are, so a test that needs a fresh number has to compare against an
// earlier one.
void FaultyFs::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

int FaultyFs::calls(Op op) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<std::size_t>(op)];
}

std::optional<tovrin_core::error::IoError> FaultyFs::injected(Op op, const tfs::Path& a, const tfs::Path& b) {
    std::lock_guard lock(mutex_);
    // Counted before matching, so calls that are made to fail are included.
    ++calls_[static_cast<std::size_t>(op)];
    for (auto& f : faults_) {
        // A used-up fault stays in the list with 0 left and is passed over, so a later fault on
        // the same path can take its turn.
        if (f.op != op || f.times == 0) {
            continue;
        }
        bool hit = f.needle.empty() || a.native().find(f.needle) != std::string::npos ||
                   (!b.empty() && b.native().find(f.needle) != std::string::npos);
        if (!hit) {
            continue;
        }
        // Only the first match in order of adding is charged. With times 2 it goes 2, 1, 0 and the
        // third call gets through; -1 is never lowered and so never runs out.
        if (f.times > 0) {
            --f.times;
        }
        return tovrin_core::error::IoError::from_errno(f.error_number);
    }
    return std::nullopt;
}

// Returns from the enclosing method on a hit, so it must stand before the inner call.
#define TOVRIN_FAULT(op, ...)                                                                                \
    if (auto e = injected(op, __VA_ARGS__)) {                                                                \
        return std::unexpected(*e);                                                                          \
    }

tfs::IoResult<> FaultyFs::hard_link(const tfs::Path& from, const tfs::Path& to) {
    TOVRIN_FAULT(Op::HardLink, from, to);
    return inner_.hard_link(from, to);
}
tfs::IoResult<> FaultyFs::rename(const tfs::Path& from, const tfs::Path& to) {
    TOVRIN_FAULT(Op::Rename, from, to);
    return inner_.rename(from, to);
}
tfs::IoResult<> FaultyFs::remove_file(const tfs::Path& path) {
    TOVRIN_FAULT(Op::RemoveFile, path);
    return inner_.remove_file(path);
}
tfs::IoResult<tfs::Bytes> FaultyFs::read(const tfs::Path& path) {
    TOVRIN_FAULT(Op::Read, path);
    return inner_.read(path);
}
tfs::IoResult<> FaultyFs::write(const tfs::Path& path, tfs::ByteView bytes, bool sync) {
    TOVRIN_FAULT(Op::Write, path);
    return inner_.write(path, bytes, sync);
}
// Checks each append of the file against the faults, as the whole write would be.
class FaultyFs::Stream final : public tfs::WriteStream {
  public:
    Stream(FaultyFs& owner, tfs::Path path, std::unique_ptr<tfs::WriteStream> inner)
        : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

    tfs::IoResult<> append(tfs::ByteView bytes) override {
        if (auto e = owner_.injected(Op::Write, path_)) {
            return std::unexpected(*e);
        }
        return inner_->append(bytes);
    }
    tfs::IoResult<> close() override {
        auto closed = inner_->close();
        if (auto e = owner_.injected(Op::Close, path_)) {
            return std::unexpected(*e);
        }
        return closed;
    }
    tfs::IoResult<> link(const tfs::Path& to) override {
        if (auto e = owner_.injected(Op::HardLink, path_, to)) {
            return std::unexpected(*e);
        }
        return inner_->link(to);
    }

  private:
    // A plain reference: the FaultyFs must outlive its streams.
    FaultyFs& owner_;
    tfs::Path path_;
    std::unique_ptr<tfs::WriteStream> inner_;
};

tfs::IoResult<std::unique_ptr<tfs::WriteStream>> FaultyFs::create(const tfs::Path& path) {
    // Creating a file and appending three times makes four Write calls; a fault with times 1 is
    // spent here and never reaches an append.
    TOVRIN_FAULT(Op::Write, path);
    auto inner = inner_.create(path);
    if (!inner) {
        return std::unexpected(inner.error());
    }
    return std::make_unique<Stream>(*this, path, std::move(*inner));
}

tfs::IoResult<std::unique_ptr<tfs::WriteStream>> FaultyFs::create_unnamed(const tfs::Path& folder) {
    // This path is neither counted nor matched against faults.
    if (!unnamed) {
        return tfs::FileSystem::create_unnamed(folder);
    }
    TOVRIN_FAULT(Op::Write, folder);
    auto inner = inner_.create_unnamed(folder);
    if (!inner) {
        return std::unexpected(inner.error());
    }
    // The stream carries the folder as its path, so needles for its appends, close and link are
    // matched against the folder.
    return std::make_unique<Stream>(*this, folder, std::move(*inner));
}

tfs::IoResult<std::vector<tfs::DirEntry>> FaultyFs::list_dir(const tfs::Path& path) {
    TOVRIN_FAULT(Op::ListDir, path);
    return inner_.list_dir(path);
}
tfs::IoResult<tfs::Metadata> FaultyFs::metadata(const tfs::Path& path) {
    TOVRIN_FAULT(Op::Metadata, path);
    return inner_.metadata(path);
}
tfs::IoResult<> FaultyFs::set_modified(const tfs::Path& path, tfs::FileTime time) {
    TOVRIN_FAULT(Op::SetModified, path);
    return inner_.set_modified(path, time);
}
tfs::IoResult<> FaultyFs::create_dirs(const tfs::Path& path) {
    TOVRIN_FAULT(Op::CreateDirs, path);
    return inner_.create_dirs(path);
}

#undef TOVRIN_FAULT

} // namespace tovrin_test
