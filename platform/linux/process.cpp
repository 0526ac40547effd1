/*
 * Finds running programs by file name, starts new ones and watches or kills them. A search walks
 * /proc and tries a process's executable link first, then the start of its command line, which it
 * turns into a path of this system. A start reads the first bytes of the program to choose between
 * Wine, a script's interpreter and direct execution, builds the argument and environment arrays,
 * spawns the child and opens a pidfd on it. The resulting process object owns that pidfd; its
 * polling, killing and cleaning up take turns under one mutex.
 */
#include "platform/process.hpp"
#include "platform/linux/process_image.hpp"
#include "platform/linux/spawn_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

extern char** environ;

namespace tovrin_platform::linux {

namespace {

// Debian 12's C library declares these without C linkage, so they are called through the system call.
int pidfd_open(pid_t pid) {
    // Gives -1 with the reason in errno on failure. The kernel marks the new descriptor
    // close-on-exec, so programs started later do not inherit it.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
// Signals through the descriptor, not the number: once the process is gone and its pid is in use
// again, the new holder is not hit.
int pidfd_kill(int pidfd) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U));
}

// Folds only A to Z, whatever the locale; other bytes, such as those of accented UTF-8 letters,
// must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool is_drive_path(std::string_view word) {
    return word.size() >= 3 && std::isalpha(static_cast<unsigned char>(word[0])) && word[1] == ':' &&
           (word[2] == '\\' || word[2] == '/');
}

} // namespace

// Chooses by the first two bytes: MZ goes to Wine, looked up on PATH; #! goes to the interpreter
// it names; anything else, also a file that cannot be read, is run directly, and an error then
// comes from the spawn. For example, /opt/run starting with "#!/usr/bin/env python3 -u" gives the
// words /usr/bin/env, "python3 -u", /opt/run and then the caller's arguments.
SpawnCommand spawn_command(const SpawnOptions& options) {
    char magic[2] = {};
    std::ifstream in(options.program, std::ios::binary);
    const bool read = static_cast<bool>(in.read(magic, 2));
    SpawnCommand command{options.program.native(), false, {options.program.native()}};
    if (read && magic[0] == 'M' && magic[1] == 'Z') {
        command = SpawnCommand{kWine, true, {kWine, options.program.native()}};
    } else if (read && magic[0] == '#' && magic[1] == '!') {
        // The system's reading of the first line: the interpreter, then at most one argument (the rest).
        std::string line;
        // Reading goes on after the two magic bytes, so the line holds only what follows #!.
        std::getline(in, line);
        // The carriage return counts as blank, so a first line ending in CR LF yields the
        // interpreter's name without it.
        const auto blank = " \t\r";
        const auto start = line.find_first_not_of(blank);
        const auto end = line.find_last_not_of(blank);
        // A line with nothing after #! keeps the direct command from above.
        if (start != std::string::npos) {
            line = line.substr(start, end - start + 1);
            const auto split = line.find_first_of(blank);
            std::string interpreter = line.substr(0, split);
            command = SpawnCommand{interpreter, false, {interpreter}};
            // The line was trimmed at its end, so a word must follow the blank and the inner
            // search cannot fail.
            if (split != std::string::npos) {
                command.argv.push_back(line.substr(line.find_first_not_of(blank, split)));
            }
            command.argv.push_back(options.program.native());
        }
    }
    command.argv.insert(command.argv.end(), options.args.begin(), options.args.end());
    return command;
}

bool file_name_is(const std::filesystem::path& path, std::string_view name) {
    return ascii_iequal(path.filename().native(), name);
}

// Works on the text alone and does not check that the file exists. With the prefix /home/u/.wine,
// C:\Games\a.exe becomes /home/u/.wine/dosdevices/c:/Games/a.exe, while Z:\opt\a.exe becomes
// /opt/a.exe.
std::optional<std::filesystem::path> word_as_path(std::string_view word, const std::filesystem::path& cwd,
                                                  const std::filesystem::path& wine_prefix) {
    if (word.empty()) {
        return std::nullopt;
    }
    if (word.starts_with("\\??\\")) {
        word.remove_prefix(4);
    }
    if (is_drive_path(word)) {
        const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
        // Drops the letter, the colon and the slash: joining a path that starts with a slash would
        // discard the folder on its left.
        std::string rest(word.substr(3));
        std::ranges::replace(rest, '\\', '/');
        if (drive == 'z') {
            return std::filesystem::path("/") / rest;
        }
        if (wine_prefix.empty()) {
            return std::nullopt;
        }
        return wine_prefix / "dosdevices" / (std::string(1, drive) + ":") / rest;
    }
    const std::filesystem::path path(word);
    return path.is_absolute() ? path : cwd / path;
}

std::optional<std::filesystem::path> program_named(std::string_view name, const std::filesystem::path& exe,
                                                   const std::vector<std::string>& argv,
                                                   const std::filesystem::path& cwd,
                                                   const std::filesystem::path& wine_prefix) {
    if (file_name_is(exe, name)) {
        return exe;
    }
    // A process may have fewer than two words, or none. Later words are left out, so a file merely
    // passed as a further argument does not make its process a match.
    for (std::size_t i = 0; i < std::min<std::size_t>(argv.size(), 2); ++i) {
        auto path = word_as_path(argv[i], cwd, wine_prefix);
        if (path && file_name_is(*path, name)) {
            return path;
        }
    }
    return std::nullopt;
}

namespace {

// None when the link cannot be read, for example because the process has ended in the meantime.
std::optional<std::filesystem::path> read_link(const std::filesystem::path& link) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) {
        return std::nullopt;
    }
    return target;
}

// The NUL-separated words of a /proc file ("cmdline", "environ").
std::vector<std::string> read_words(const std::filesystem::path& file) {
    // A file that cannot be opened gives no words. The final NUL ends the last word and adds no
    // empty one, while an empty word in between is kept.
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> words;
    std::string word;
    while (std::getline(in, word, '\0')) {
        words.push_back(std::move(word));
    }
    return words;
}

// Wine's prefix folder for the process: its WINEPREFIX, else its home folder's ".wine".
std::filesystem::path wine_prefix_of(const std::filesystem::path& proc_dir) {
    // The entries come in no fixed order, so HOME is only remembered while the search for
    // WINEPREFIX goes on.
    std::string home;
    for (const auto& entry : read_words(proc_dir / "environ")) {
        // The name with its equals sign is 11 characters long; an empty value is passed over and
        // HOME decides.
        if (entry.starts_with("WINEPREFIX=") && entry.size() > 11) {
            return entry.substr(11);
        }
        if (entry.starts_with("HOME=")) {
            home = entry.substr(5);
        }
    }
    // With neither variable the path is empty, and word_as_path then resolves no Windows drive but
    // Z.
    return home.empty() ? std::filesystem::path() : std::filesystem::path(home) / ".wine";
}

// Picks the process folders out of /proc: 1234 passes; self, 12ab, 0 and a number too large for 32
// bits do not.
std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) {
        return std::nullopt;
    }
    return pid;
}

// Owns the pidfd and closes it at the end. Destroying the object does not stop a process that
// still runs.
class PidfdProcess final : public Process {
  public:
    PidfdProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~PidfdProcess() override {
        std::lock_guard lock(mutex_);
        reap();
        ::close(pidfd_);
    }

    [[nodiscard]] std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

    [[nodiscard]] ProcessStatus poll() override {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return ProcessStatus::Ended;
        }
        // A pidfd becomes readable when its process ends; the timeout of 0 asks without waiting.
        pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, 0);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            return ProcessStatus::Running;
        }
        // Readable, or the question itself failed: either way the process counts as ended.
        ended_ = true;
        reap();
        return ProcessStatus::Ended;
    }

    // Sends SIGKILL and does not wait for the end; `ended_` changes only when poll notices it. A
    // process that is already gone counts as success.
    [[nodiscard]] std::expected<void, IoError> terminate() override {
        std::lock_guard lock(mutex_);
        if (ended_ || pidfd_kill(pidfd_) == 0) {
            return {};
        }
        const int error = errno;
        if (error == ESRCH) {
            return {};
        }
        return std::unexpected(IoError::from_errno(error));
    }

  private:
    // Collects the exit status of a child of ours once it ended, so that it does not linger as a zombie.
    void reap() {
        // WNOHANG keeps this from waiting for a running process, which would otherwise block the
        // destructor. Both callers hold the mutex.
        siginfo_t info{};
        (void)::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    }

    pid_t pid_;
    int pidfd_;
    std::mutex mutex_;
    bool ended_ = false;
};

// The launcher's environment with `set` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    // Serves only to look up names. An inherited entry that `set` names is left out, since with
    // two entries of one name the program might read the old one: with LANG=C in `set`, an
    // inherited LANG=de_DE is dropped and LANG=C is added at the end.
    std::map<std::string, std::string> replaced(set.begin(), set.end());
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string_view::npos && replaced.contains(std::string(text.substr(0, eq)))) {
            continue;
        }
        out.emplace_back(text);
    }
    for (const auto& [name, value] : set) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged. The closing null
// marks the end of the array for the spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

class LinuxProcesses final : public Processes {
  public:
    [[nodiscard]] std::vector<ProcessImage> find_by_name(std::string_view name) override {
        std::vector<ProcessImage> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const auto pid = pid_of(entry.path().filename().native());
            if (!pid) {
                continue;
            }
            // Kernel threads have no readable link here, and a process may end during the walk;
            // such entries are passed over.
            const auto exe = read_link(entry.path() / "exe");
            if (!exe) {
                continue;
            }
            std::optional<std::filesystem::path> program;
            // A match on the link spares reading the command line, working folder and environment.
            if (file_name_is(*exe, name)) {
                program = exe;
            } else {
                const auto argv = read_words(entry.path() / "cmdline");
                const auto cwd = read_link(entry.path() / "cwd").value_or("/");
                program = program_named(name, *exe, argv, cwd, wine_prefix_of(entry.path()));
            }
            if (program) {
                found.push_back({*pid, std::move(*program)});
            }
        }
        std::ranges::sort(found, {}, &ProcessImage::pid);
        return found;
    }

    [[nodiscard]] std::expected<std::shared_ptr<Process>, IoError>
    spawn(const SpawnOptions& options) override {
        // c_str() would end the path at the NUL, and a different file would be started.
        if (options.program.native().find('\0') != std::string::npos) {
            return std::unexpected(IoError::other("path holds a NUL character"));
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        // These actions run in the child before the program starts: it reads no input, and what it
        // writes to the standard streams is discarded.
        for (int fd = 0; fd <= 2; ++fd) {
            ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (!options.working_dir.empty()) {
            ::posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
        }
        // `command` and `env_texts` must live until the spawn has returned, because `argv` and
        // `envp` point into them.
        auto command = spawn_command(options);
        auto argv = pointers_to(command.argv);
        auto env_texts = environment_with(options.set_env);
        auto envp = pointers_to(env_texts);

        pid_t pid = 0;
        const int rc =
            command.search_path
                ? ::posix_spawnp(&pid, command.file.c_str(), &actions, nullptr, argv.data(), envp.data())
                : ::posix_spawn(&pid, command.file.c_str(), &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so `rc` is converted and not errno.
        if (rc != 0) {
            return std::unexpected(IoError::from_errno(rc));
        }
        // The child has not been waited for yet, so its pid still belongs to it even if it has
        // already ended.
        const int pidfd = pidfd_open(pid);
        if (pidfd < 0) {
            // Without a handle the process could not be watched or stopped safely: do not leave it running.
            const int error = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(IoError::from_errno(error));
        }
        return std::make_shared<PidfdProcess>(pid, pidfd);
    }
};

} // namespace

} // namespace tovrin_platform::linux

namespace tovrin_platform {

// The shared object has no fields, so callers need no lock among themselves.
Processes& system_processes() {
    static linux::LinuxProcesses processes;
    return processes;
}

} // namespace tovrin_platform
