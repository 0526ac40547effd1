/*
 * Gives the fetch code two factories of write targets, one for loose files and one for bundles.
 * Each call of a factory opens a new atomic writer on the file's versioned cache name and hands
 * back a target that owns it. The fetch code then passes the body in pieces to `write` and ends
 * with one `finish`, which commits the writer. A loose file's bytes go straight to the writer,
 * while a bundle's go through an unpacker whose callback fills the writer. The file system is held
 * by reference throughout, so it must outlive the factories and their targets.
 */
#include "net/store/streamed.hpp"

#include "net/store/folders.hpp"
#include "net/store/formats.hpp"

#include <algorithm>
#include <utility>

namespace tovrin_net::store {

namespace {

constexpr std::string_view kLogTarget = "tovrin_net::store";

// The view borrows the text's memory, so it is good only while the piece it came from is alive.
fs::ByteView bytes_of(std::string_view text) {
    return fs::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Path cache_target(const Path& env_dir, std::string_view path, const Md5Digest& md5) {
    return path_join(env_dir / std::string(kCacheFolderName), flat_cache_name(path, md5));
}

Result<fs::AtomicWriter> open_writer(const Path& target, fs::FileSystem& fs) {
    auto writer = fs::AtomicWriter::open(fs, target, kLogTarget);
    if (!writer) {
        return std::unexpected(NetError(std::move(writer.error())));
    }
    return std::move(*writer);
}

class FileTarget final : public http::BodyTarget {
  public:
    explicit FileTarget(fs::AtomicWriter writer) : writer_(std::move(writer)) {}

    std::expected<void, NetError> write(std::string_view piece) override {
        if (auto written = writer_.append(bytes_of(piece)); !written) {
            return std::unexpected(NetError(std::move(written.error())));
        }
        return {};
    }
    std::expected<void, NetError> finish() override {
        if (auto committed = writer_.commit(); !committed) {
            return std::unexpected(NetError(std::move(committed.error())));
        }
        return {};
    }

  private:
    fs::AtomicWriter writer_;
};

// The unpacker's callback captures `this`, so the object must stay at the address where it was
// built; the factory constructs it directly on the heap.
class BundleTarget final : public http::BodyTarget {
  public:
    BundleTarget(Path env_dir, std::string path, Md5Digest md5, fs::FileSystem& fs, fs::AtomicWriter writer)
        : env_dir_(std::move(env_dir)), path_(std::move(path)), md5_(md5), fs_(fs),
          writer_(std::move(writer)), unpacker_([this](fs::ByteView out) { return unpacked(out); }) {}

    std::expected<void, NetError> write(std::string_view piece) override {
        // Counts the packed bytes as received, which go into the index record; `unpacked_size_`
        // counts the output and serves the header check.
        container_size_ += piece.size();
        return checked(unpacker_.feed(bytes_of(piece)));
    }

    std::expected<void, NetError> finish() override {
        if (auto ended = checked(unpacker_.finish()); !ended) {
            return ended;
        }
        if (auto header = check_bundle_header(head_, unpacked_size_); !header) {
            return std::unexpected(NetError::Record{path_, std::move(header.error())});
        }
        // The commit comes after the header check, so a bad header never reaches the versioned
        // name, and before the index record, so a failed commit leaves no record for this bundle.
        if (auto committed = writer_.commit(); !committed) {
            return std::unexpected(NetError(std::move(committed.error())));
        }
        return write_bundle_record(env_dir_, path_, md5_, container_size_, fs_);
    }

  private:
    // The container's errors, or the write's when it was the writer that stopped the unpacking.
    std::expected<void, NetError> checked(std::expected<void, ContainerError> step) {
        // Looked at first because a failed append also stops the unpacker, whose own error would
        // hide the real cause.
        if (write_error_) {
            return std::unexpected(*write_error_);
        }
        if (!step) {
            return std::unexpected(NetError::Container{path_, std::move(step.error())});
        }
        return {};
    }

    bool unpacked(fs::ByteView out) {
        // The header may arrive split over several outputs. If 3 bytes are still lacking and 10
        // come in, `n` is 3; all 10 still go to the writer below.
        if (head_.size() < kBundleHeaderLen) {
            const std::size_t n = std::min(out.size(), kBundleHeaderLen - head_.size());
            head_.insert(head_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        }
        unpacked_size_ += out.size();
        if (auto written = writer_.append(out); !written) {
            write_error_ = NetError(std::move(written.error()));
            return false;
        }
        return true;
    }

    Path env_dir_;
    std::string path_;
    Md5Digest md5_;
    fs::FileSystem& fs_;
    fs::AtomicWriter writer_;
    ContainerUnpacker unpacker_;
    fs::Bytes head_; // the first bytes unpacked: the bundle's header
    std::uint64_t unpacked_size_ = 0;
    std::uint64_t container_size_ = 0;
    std::optional<NetError> write_error_;
};

} // namespace

http::BodyTargetMaker cache_file_target(Path env_dir, std::string path, Md5Digest md5, fs::FileSystem& fs) {
    return [target = cache_target(env_dir, path, md5),
            &fs]() -> std::expected<std::unique_ptr<http::BodyTarget>, NetError> {
        auto writer = open_writer(target, fs);
        if (!writer) {
            return std::unexpected(std::move(writer.error()));
        }
        return std::make_unique<FileTarget>(std::move(*writer));
    };
}

http::BodyTargetMaker bundle_target(Path env_dir, std::string path, Md5Digest md5, fs::FileSystem& fs) {
    return [env_dir = std::move(env_dir), path = std::move(path), md5,
            &fs]() -> std::expected<std::unique_ptr<http::BodyTarget>, NetError> {
        auto writer = open_writer(cache_target(env_dir, path, md5), fs);
        if (!writer) {
            return std::unexpected(std::move(writer.error()));
        }
        // Path and name are copied, not moved, so that the factory can be called again for a fresh
        // target with zeroed counts.
        return std::make_unique<BundleTarget>(env_dir, path, md5, fs, std::move(*writer));
    };
}

} // namespace tovrin_net::store
