/*
 * Spawns a child program and follows it through one pid and one cached exit status. The
 * constructor builds the environment and argument arrays and redirects the streams; ended() polls
 * without blocking and reaps the child, exit_status() repeats that poll, and the destructor kills
 * a child still running. The system hands out a child's status once, so ended() stores it for
 * later calls.
 */
#include "tests/support/launcher_process.hpp"

#include "tests/support/eventually.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovrin_test {

LauncherProcess::LauncherProcess(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& cwd, const std::filesystem::path& output) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // Inherited variables that `env` replaces are left out, so no name appears twice:
        // "HOME=/root" is cut to "HOME" and skipped when `env` has HOME.
        if (!env.contains(entry.substr(0, entry.find('=')))) {
            entries.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        entries.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers refer into `entries`, which must not change before the spawn.
    for (auto& e : entries) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order, so a relative `output` resolves against `cwd`.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

LauncherProcess::~LauncherProcess() {
    // A child already reaped must not be signalled, as its pid may belong to another process by
    // then.
    if (pid_ > 0 && !ended()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool LauncherProcess::ended() {
    int status = 0;
    if (pid_ > 0 && !status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child ended by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_.has_value();
}

std::optional<int> LauncherProcess::exit_status(std::chrono::milliseconds limit) {
    eventually([&] { return ended(); }, limit);
    return status_;
}

} // namespace tovrin_test
