/*
 * Carries out the file-system layer's operations with POSIX calls, apart from folder creation,
 * which goes through the standard library. Paths are checked for NUL before the system sees them,
 * and a failing call's errno is turned at once into the returned error. An open descriptor has one
 * owner, which travels from the opening call into a write stream and is emptied by an explicit
 * close. A stream remembers whether its file has a name, since only a nameless one can be linked
 * later, while its descriptor is still open.
 */
#include "core/fs/fs.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

namespace tovrin_core::fs {

namespace {

bool holds_nul(const Path& p) {
    return p.native().find('\0') != std::string::npos;
}

// Runs before the path reaches a system call: c_str() ends at the first NUL, so "a\0b" would
// otherwise act on the file "a".
IoResult<> check(const Path& p) {
    if (holds_nul(p)) {
        return std::unexpected(IoError::other(kNulInPath));
    }
    return {};
}

// Call it straight after the failing call, as any later one may overwrite errno. In a return
// statement the number is copied before an Fd destructor runs its own close.
IoError last_error() {
    return IoError::from_errno(errno);
}

// Owns a descriptor; moving it hands the descriptor on, so only one owner ever closes it.
struct Fd {
    // -1 means that nothing is owned: moved from, closed, or never opened.
    int fd = -1;
    explicit Fd(int owned) : fd(owned) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Creates or truncates a file for writing.
IoResult<Fd> open_for_writing(const Path& path) {
    if (auto c = check(path); !c) {
        return std::unexpected(c.error());
    }
    // An existing file loses its content here, before the first byte is written. The mode applies
    // only to a new file and is narrowed by the process's umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    // Fd's constructor is explicit, so the descriptor is built in place inside the result.
    return IoResult<Fd>(std::in_place, fd);
}

// One system call when the kernel takes all the bytes, as it does for a local file.
IoResult<> write_all(int fd, ByteView bytes) {
    // Counts the bytes the kernel has taken. For 10 bytes of which the first call takes 4, the
    // next call passes the remaining 6 from offset 4. An empty view makes no call and succeeds.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Closes and reports the close's error: a write-back failure (a full disk, a lost network volume) may show
// only here.
IoResult<> close_reporting(Fd& f) {
    // Emptied before the close, so that the destructor doesn't close the number again even when
    // this close fails: another thread may have been given the same number by then.
    int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

class RealWriteStream final : public WriteStream {
  public:
    RealWriteStream(Fd f, bool unnamed) : f_(std::move(f)), unnamed_(unnamed) {}

    IoResult<> append(ByteView bytes) override {
        if (f_.fd < 0) {
            return std::unexpected(IoError::from_errno(EBADF));
        }
        return write_all(f_.fd, bytes);
    }

    IoResult<> close() override {
        if (f_.fd < 0) {
            return std::unexpected(IoError::from_errno(EBADF));
        }
        return close_reporting(f_);
    }

    IoResult<> link(const Path& to) override {
        if (!unnamed_) {
            return WriteStream::link(to);
        }
        if (f_.fd < 0) {
            return std::unexpected(IoError::from_errno(EBADF));
        }
        if (auto c = check(to); !c) {
            return c;
        }
        // Newer kernels name the open file itself for the process that opened it, without a walk through
        // /proc; older ones refuse that (ENOENT) unless the process may read any folder.
        static std::atomic<bool> by_descriptor{true};
        // Shared by all streams of the process. Relaxed order is enough because the flag guards no
        // other data: a thread that still reads true only makes one more refused call.
        if (by_descriptor.load(std::memory_order_relaxed)) {
            if (::linkat(f_.fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) {
                return {};
            }
            // ENOENT is ambiguous, as a missing target folder gives it too. In that case the /proc
            // attempt below fails as well and the flag stays as it was. Other errors, such as
            // EEXIST, are final.
            if (errno != ENOENT) {
                return std::unexpected(last_error());
            }
        }
        // The prefix has 14 characters and a descriptor at most 10 digits, so with the closing NUL
        // 25 of the 32 bytes are used.
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", f_.fd);
        // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the call would try to link
        // that entry and not the open file behind it.
        if (::linkat(AT_FDCWD, self, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return std::unexpected(last_error());
        }
        // The same name worked through /proc: the kernel is one that refuses the descriptor.
        by_descriptor.store(false, std::memory_order_relaxed);
        return {};
    }

  private:
    Fd f_;
    const bool unnamed_;
};

// Whether this process can name its open files through /proc (a sandbox may lack it).
bool proc_names_files() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return FileType::File;
    }
    if (S_ISDIR(mode)) {
        return FileType::Dir;
    }
    return FileType::Other;
}

class RealFs final : public FileSystem {
  public:
    IoResult<> hard_link(const Path& from, const Path& to) override {
        if (auto c = check(from); !c) {
            return c;
        }
        if (auto c = check(to); !c) {
            return c;
        }
        if (::link(from.c_str(), to.c_str()) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }

    IoResult<> rename(const Path& from, const Path& to) override {
        if (auto c = check(from); !c) {
            return c;
        }
        if (auto c = check(to); !c) {
            return c;
        }
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }

    IoResult<> remove_file(const Path& path) override {
        if (auto c = check(path); !c) {
            return c;
        }
        // unlink() refuses folders (EISDIR), which is what keeps this from ever deleting one.
        if (::unlink(path.c_str()) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }

    IoResult<Bytes> read(const Path& path) override {
        if (auto c = check(path); !c) {
            return std::unexpected(c.error());
        }
        Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) {
            return std::unexpected(last_error());
        }
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) {
            return std::unexpected(last_error());
        }
        // A folder opens for reading without an error, so it is turned away here.
        if (S_ISDIR(st.st_mode)) {
            return std::unexpected(IoError::from_errno(EISDIR));
        }
        Bytes out;
        // The size only saves reallocations. The loop reads until the end of the file, so a file
        // that grows meanwhile, or reports size 0 as those in /proc do, is still read to its end.
        out.reserve(static_cast<std::size_t>(st.st_size) + 1);
        std::uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::read(f.fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(last_error());
            }
            if (n == 0) {
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Flushing has to come between the last write and the close, while the descriptor is valid. On
    // an early return the Fd closes the file, and what was written so far stays at the path.
    IoResult<> write(const Path& path, ByteView bytes, bool sync) override {
        auto f = open_for_writing(path);
        if (!f) {
            return std::unexpected(f.error());
        }
        if (auto written = write_all(f->fd, bytes); !written) {
            return written;
        }
        if (sync && ::fsync(f->fd) != 0) {
            return std::unexpected(last_error());
        }
        return close_reporting(*f);
    }

    IoResult<std::unique_ptr<WriteStream>> create(const Path& path) override {
        auto f = open_for_writing(path);
        if (!f) {
            return std::unexpected(f.error());
        }
        return std::make_unique<RealWriteStream>(std::move(*f), false);
    }

    IoResult<std::unique_ptr<WriteStream>> create_unnamed(const Path& folder) override {
        if (auto c = check(folder); !c) {
            return std::unexpected(c.error());
        }
        // Refused before a file is made: without /proc, link() would have no second way on a
        // kernel that refuses the descriptor, and that would show only after the content was
        // written.
        if (!proc_names_files()) {
            return std::unexpected(IoError::from_errno(ENOTSUP));
        }
        // The parent of a bare name such as "a.bin" is an empty path, which open() rejects; it
        // stands for the current folder.
        const char* where = folder.empty() ? "." : folder.c_str();
        // O_EXCL is left out on purpose of the link step: with O_TMPFILE it would forbid naming
        // the file later.
        int fd = ::open(where, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            return std::unexpected(last_error());
        }
        return std::make_unique<RealWriteStream>(Fd(fd), true);
    }

    IoResult<std::vector<DirEntry>> list_dir(const Path& path) override {
        if (auto c = check(path); !c) {
            return std::unexpected(c.error());
        }
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
        if (!dir) {
            return std::unexpected(last_error());
        }
        std::vector<DirEntry> out;
        for (;;) {
            // readdir() returns null both at the end and on an error, and leaves errno alone at
            // the end. Clearing it before the call tells the two apart.
            errno = 0;
            dirent* e = ::readdir(dir.get());
            if (e == nullptr) {
                if (errno != 0) {
                    return std::unexpected(last_error());
                }
                break;
            }
            // Copied, because the next readdir() may overwrite the entry.
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            FileType type = FileType::Other;
            if (e->d_type == DT_REG) {
                type = FileType::File;
            } else if (e->d_type == DT_DIR) {
                type = FileType::Dir;
            } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                // Some file systems give no type, and a link's own type says nothing about its
                // target. Flag 0 follows the link, so a link to a folder is listed as Dir; a
                // dangling one stays Other.
                struct stat st {};
                if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0) {
                    type = type_of(st.st_mode);
                }
            }
            out.push_back(DirEntry{std::move(name), type});
        }
        return out;
    }

    IoResult<Metadata> metadata(const Path& path) override {
        if (auto c = check(path); !c) {
            return std::unexpected(c.error());
        }
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return std::unexpected(last_error());
        }
        Metadata m;
        m.len = static_cast<std::uint64_t>(st.st_size);
        m.modified = FileTime(std::chrono::duration_cast<FileTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        m.type = type_of(st.st_mode);
        m.device = st.st_dev;
        m.inode = st.st_ino;
        m.links = st.st_nlink;
        m.owner = st.st_uid;
        return m;
    }

    IoResult<> set_modified(const Path& path, FileTime time) override {
        if (auto c = check(path); !c) {
            return c;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
        timespec times[2];
        // Leaves the access time as it is.
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
        // Division rounds toward zero, but tv_nsec must lie in 0 to 999'999'999. For 1.5 s before
        // the epoch, -1'500'000'000 ns splits into -1 s and -500'000'000 ns, which becomes -2 s
        // and +500'000'000 ns.
        if (times[1].tv_nsec < 0) {
            times[1].tv_nsec += 1'000'000'000;
            times[1].tv_sec -= 1;
        }
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
            return std::unexpected(last_error());
        }
        return {};
    }

    IoResult<> create_dirs(const Path& path) override {
        if (auto c = check(path); !c) {
            return c;
        }
        std::error_code ec;
        // The error_code form reports failures without throwing. Its bool result is ignored, since
        // false also covers a folder that was already there.
        std::filesystem::create_directories(path, ec);
        if (ec) {
            return std::unexpected(IoError::from_code(ec));
        }
        return {};
    }
};

} // namespace

// Reached for named files too: RealWriteStream hands the call here when its file was not made
// nameless.
IoResult<> WriteStream::link(const Path&) {
    return std::unexpected(IoError::from_errno(ENOTSUP));
}

IoResult<std::unique_ptr<WriteStream>> FileSystem::create_unnamed(const Path&) {
    return std::unexpected(IoError::from_errno(ENOTSUP));
}

FileSystem& real_fs() {
    // Built on first use, which the language makes thread-safe. It has no fields, so threads share
    // it without a lock.
    static RealFs fs;
    return fs;
}

// Any failure counts as absent, so a dangling link or a folder that may not be searched also gives
// false.
bool exists(FileSystem& fs, const Path& path) {
    return fs.metadata(path).has_value();
}

} // namespace tovrin_core::fs
