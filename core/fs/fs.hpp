// The file-system layer: the few operations the content code needs, each returning an IoError value with
// the system's message. `FileSystem` is the seam: the real one calls the operating system, tests wrap it in
// a fault-injecting double (tests run as root, so permissions cannot make an operation fail).
// Every operation refuses a path holding a NUL byte, which the system would silently cut short.
#pragma once

#include "core/error/io_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tovrin_core::fs {

using Path = std::filesystem::path;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using FileTime = std::chrono::system_clock::time_point;
using tovrin_core::error::IoError;

template <class T = void> using IoResult = std::expected<T, IoError>;

enum class FileType { File, Dir, Other };

struct Metadata {
    std::uint64_t len = 0;
    FileTime modified{};
    FileType type = FileType::Other;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::uint32_t owner = 0;

    [[nodiscard]] bool is_file() const { return type == FileType::File; }
    [[nodiscard]] bool is_dir() const { return type == FileType::Dir; }
    // Whether both describe the same file on disk (one inode on one device).
    [[nodiscard]] bool same_file(const Metadata& other) const {
        return device == other.device && inode == other.inode;
    }
};

struct DirEntry {
    std::string name; // the raw file name, as the system gives it
    FileType type = FileType::Other;
};

// A file being written piece by piece, from its start, without holding the whole of it in memory. Dropped
// while open, it closes the file, and an error of that close is lost: call close() to see it.
class WriteStream {
  public:
    virtual ~WriteStream() = default;
    // Writes all of `bytes` after what was written before (a short write or an interrupted one is retried).
    [[nodiscard]] virtual IoResult<> append(ByteView bytes) = 0;
    // Closes the file and reports what the system says then (a full disk may show only here); every
    // later call fails.
    [[nodiscard]] virtual IoResult<> close() = 0;
    // Gives a file made by `FileSystem::create_unnamed`, while it is open, the name `to`: fails with EEXIST
    // when `to` exists, and then the file stays without a name. A stream of a named file cannot (ENOTSUP).
    [[nodiscard]] virtual IoResult<> link(const Path& to);
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // A new name for an existing file; fails across volumes and when `to` exists.
    [[nodiscard]] virtual IoResult<> hard_link(const Path& from, const Path& to) = 0;
    // Renames, replacing an existing file at `to`.
    [[nodiscard]] virtual IoResult<> rename(const Path& from, const Path& to) = 0;
    // Deletes a file; a folder is never deleted.
    [[nodiscard]] virtual IoResult<> remove_file(const Path& path) = 0;
    [[nodiscard]] virtual IoResult<Bytes> read(const Path& path) = 0;
    // Creates or truncates the file and writes all bytes; with `sync`, flushes them to the disk first.
    [[nodiscard]] virtual IoResult<> write(const Path& path, ByteView bytes, bool sync = false) = 0;
    // Creates or truncates the file and opens it for writing piece by piece.
    [[nodiscard]] virtual IoResult<std::unique_ptr<WriteStream>> create(const Path& path) = 0;
    // Creates a file without a name in `folder`, open for writing piece by piece; the stream's `link` names
    // it, and dropped or closed before that, it is gone. No reader can see it half written, and a crash
    // leaves nothing behind. Not every file system has such files: where it has none this fails (the
    // default: ENOTSUP), and the caller writes a named temporary file instead.
    [[nodiscard]] virtual IoResult<std::unique_ptr<WriteStream>> create_unnamed(const Path& folder);
    [[nodiscard]] virtual IoResult<std::vector<DirEntry>> list_dir(const Path& path) = 0;
    // Follows symbolic links.
    [[nodiscard]] virtual IoResult<Metadata> metadata(const Path& path) = 0;
    [[nodiscard]] virtual IoResult<> set_modified(const Path& path, FileTime time) = 0;
    // Creates the folder and any missing parent; an existing folder is success.
    [[nodiscard]] virtual IoResult<> create_dirs(const Path& path) = 0;
};

// The operating system's file system.
[[nodiscard]] FileSystem& real_fs();

// The message for a path that holds a NUL byte.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// Convenience over the real file system.
[[nodiscard]] bool exists(FileSystem& fs, const Path& path);

} // namespace tovrin_core::fs
