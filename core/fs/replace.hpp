// Replacing files in place. `write_atomic` writes a file so that a reader sees the old file or the whole new
// one, never a part; `AtomicWriter` does the same for a file that arrives piece by piece; `move_aside` frees
// a path whose file a running program may still hold open. All of them block on file operations: run them on
// a blocking worker thread.
#pragma once

#include "core/fs/fs.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_core::fs {

using tovrin_core::error::FileError;
template <class T = void> using FileResult = std::expected<T, FileError>;

inline constexpr std::string_view kLogTarget = "tovrin_core::fs";
// Appended to a target's full path while it is being written.
inline constexpr std::string_view kPartSuffix = ".tovrin-part";
// Ends the name of a file moved aside because something still held it.
inline constexpr std::string_view kOldSuffix = ".tovrin-old";
inline constexpr int kMoveAsideSlots = 16;

struct AtomicWrite {
    // Flush the new file to the disk before the rename (for files a crash must not empty).
    bool flush = false;
    // The new file's last-write time, set before it takes the target's name, so that no reader ever sees
    // the new bytes with another time.
    std::optional<FileTime> modified{};
    // The target of the "temp file left behind" warning: the module whose file it is.
    std::string_view log_target = kLogTarget;
};

// target + ".tovrin-part".
[[nodiscard]] Path part_path(const Path& target);

// Writes the bytes to target + ".tovrin-part" and renames that over the target. Writers of one target inside
// this process take turns, so they never share the temporary file. Errors name the temporary file when
// writing it (or setting its time) fails, which leaves it for the next clean-up, and the target when the
// rename fails, which removes it (or warns "temp file left behind" when that fails too).
[[nodiscard]] FileResult<> write_atomic(FileSystem& fs, const Path& target, ByteView bytes,
                                        const AtomicWrite& how = {});
// The same with the new file flushed to the disk before the rename.
[[nodiscard]] FileResult<> write_atomic_flushed(FileSystem& fs, const Path& target, ByteView bytes);

// Writes a file piece by piece so that a reader sees the old file or the whole new one, never a part: the
// pieces go to a temporary file beside the target, which takes the target's name at `commit`. Where the
// file system has files without a name, the temporary file has none until then: it takes the target's name
// at once when the target does not exist, and otherwise the temporary name just before the rename; a crash
// leaves nothing behind. Dropped without a commit (or after a failed one), it closes and removes its
// temporary file, warning "temp file left behind" (as write_atomic does) when that removal fails.
//
// A streamed write may last as long as a download, and two downloads of one file may stream at once (both
// carry the same verified bytes, so either rename is right): a writer never waits for another. It uses
// target + ".tovrin-part" when no other writer of the target holds that name, and holds it until it ends, so
// that a write_atomic of the target waits for it; otherwise it takes a name of its own,
// target + "." + a number + ".tovrin-part", which the clean-up of leftovers also removes.
class AtomicWriter {
  public:
    // Creates the temporary file; an error names it. `log_target` names the module whose file it is, for
    // the warning, and must outlive the writer (a literal does).
    [[nodiscard]] static FileResult<AtomicWriter> open(FileSystem& fs, const Path& target,
                                                       std::string_view log_target = kLogTarget);
    AtomicWriter(AtomicWriter&& other) noexcept;
    AtomicWriter& operator=(AtomicWriter&& other) noexcept;
    ~AtomicWriter();

    // Writes the bytes after the ones before; an error names the temporary file. After an error the writer
    // is still whole: drop it to throw its temporary file away.
    [[nodiscard]] FileResult<> append(ByteView bytes);
    // Closes the temporary file and renames it over the target. Errors as write_atomic's: a failed close
    // names the temporary file, a failed rename names the target and removes the temporary file. A file
    // without a name that cannot take the target's names the target; one that cannot take the temporary
    // name names that. A second call fails, whatever the first one gave.
    [[nodiscard]] FileResult<> commit();
    // The temporary name: the file's own, or the one a file without a name takes when the target exists.
    [[nodiscard]] const Path& temporary() const { return temporary_; }

  private:
    // Holds nothing yet: open() gives it its claim, its temporary name and its file.
    AtomicWriter(FileSystem& fs, const Path& target, std::string_view log_target);
    // Closes and removes the temporary file if it is still this writer's, then lets the target's claim go.
    void abandon() noexcept;
    void release_claim() noexcept;
    FileResult<> commit_unnamed();

    FileSystem* fs_;
    Path target_;
    Path temporary_;
    std::unique_ptr<WriteStream> stream_;
    // Whether stream_ is a file without a name, which a drop leaves to the system.
    bool unnamed_ = false;
    // Whether the temporary file is still this writer's to rename or remove.
    bool pending_ = false;
    // The key of the target's claim while this writer holds it; empty when it uses a name of its own.
    std::string claim_;
    std::string_view log_target_;
};

// The name a file takes when it is moved aside in slot n: the path, ".", n and ".tovrin-old".
[[nodiscard]] Path moved_aside_name(const Path& path, int slot);

// Frees `path` for a new file: deletes the file, or when that fails for another reason than its absence
// (it is in use), renames it to the first of the sixteen moved-aside names that can be taken. When none
// can, the error is the last rename's; the deletion's own error is never reported.
[[nodiscard]] IoResult<> move_aside(FileSystem& fs, const Path& path);

} // namespace tovrin_core::fs
